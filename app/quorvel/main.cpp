// quorvel: the application, against the service it was built for.
#include "app/quorvel/program.hpp"

int main(int argc, char** argv) {
  quorvel::ProgramOptions options;
  options.service = quorvel::GatewayConfig::product();
#ifdef QUORVEL_DEV_SIGN_IN
  options.dev_sign_in = true;
#endif
  return quorvel::program_main(argc, argv, std::move(options));
}
