// quorvel-fake-service: the loopback stand-in for the maker's service as a program, for the UI
// tests and the local demo. Prints its origin on the first line and serves until SIGINT or SIGTERM.
// With --stand-in it answers real speech and text as a person trying the program sees them, and
// prints a second line "account-session TOKEN": a refresh token it accepts, which signs a user in.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "tests/fakes/fake_service.hpp"
#include "tests/fakes/stand_in.hpp"

int main(int argc, char** argv) {
  quorvel::fakes::FakeServiceOptions options;
  bool stand_in = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      options.port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
    } else if (arg == "--stand-in") {
      stand_in = true;
    } else {
      std::fprintf(stderr, "usage: quorvel-fake-service [--port N] [--stand-in]\n");
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the service thread starts

  quorvel::fakes::FakeService service(options);
  std::printf("%s\n", service.origin().c_str());
  if (stand_in) {
    quorvel::fakes::enable_stand_in(service);
    std::printf("account-session %s\n", service.create_account_session().c_str());
  }
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  service.stop();
  return 0;
}
