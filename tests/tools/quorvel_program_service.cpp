// quorvel as a build whose service origin is a fake on this machine makes it: the origin is taken
// from QUORVEL_PROGRAM_SERVICE_ORIGIN, which must be a plain http origin on 127.0.0.1. Like the
// development build it stores the account session QUORVEL_DEV_ACCOUNT_SESSION names (a refresh token
// the fake accepts) before the start-up's restore, as a previous run would have left it. Everything
// else is the program as it ships.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/quorvel/program.hpp"

int main(int argc, char** argv) {
  const char* origin = std::getenv("QUORVEL_PROGRAM_SERVICE_ORIGIN");
  if (!origin || !std::string_view(origin).starts_with("http://127.0.0.1:")) {
    std::fprintf(stderr, "quorvel-program-service: QUORVEL_PROGRAM_SERVICE_ORIGIN must be http://127.0.0.1:PORT\n");
    return 2;
  }
  quorvel::ProgramOptions options;
  options.service.origin = origin;
  options.service.wechat_page_origin = origin;  // the fake's stand-ins of the sign-in pages
  options.service.apple_page_origin = origin;
  options.dev_sign_in = true;
  return quorvel::program_main(argc, argv, std::move(options));
}
