// quorvel-invoke with the package table this build was configured with.
#include "app/invoke_tool.hpp"
#include "src/local_asr/package.hpp"

int main(int argc, char** argv) {
  return quorvel::run_invoke_tool(argc, argv, quorvel::local_asr::built_in_table(), quorvel::GatewayConfig::product());
}
