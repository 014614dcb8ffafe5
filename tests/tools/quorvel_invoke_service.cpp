// quorvel-invoke as a build whose service origin is a fake on this machine makes it: the origin is
// taken from QUORVEL_INVOKE_SERVICE_ORIGIN, which must be a plain http origin on 127.0.0.1.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/invoke_tool.hpp"
#include "src/local_asr/package.hpp"

int main(int argc, char** argv) {
  const char* origin = std::getenv("QUORVEL_INVOKE_SERVICE_ORIGIN");
  if (!origin || !std::string_view(origin).starts_with("http://127.0.0.1:")) {
    std::fprintf(stderr, "quorvel-invoke-service: QUORVEL_INVOKE_SERVICE_ORIGIN must be http://127.0.0.1:PORT\n");
    return 2;
  }
  quorvel::GatewayConfig service;
  service.origin = origin;
  return quorvel::run_invoke_tool(argc, argv, quorvel::local_model::built_in_table(), service);
}
