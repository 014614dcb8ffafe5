// quorvel-invoke as a build configured with the tests' package table (the tone package) makes it.
#include "app/invoke_tool.hpp"
#include "src/local_asr/package.hpp"

namespace {
using namespace quorvel::local_asr;
#include "tests/tones_package_table.inc"
}  // namespace

int main(int argc, char** argv) {
  return quorvel::run_invoke_tool(argc, argv, kTonesTable, quorvel::GatewayConfig::product());
}
