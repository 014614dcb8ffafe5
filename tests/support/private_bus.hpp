// A message bus of a test's own (dbus-daemon with the session configuration), ended with it: a
// session bus, or a stand-in for the system bus.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

// Starts dbus-daemon with its standard output on a pipe, reads the address it prints there, and
// ends and reaps it in the destructor. A pipe or spawn that fails throws nothing and leaves
// address() empty.
extern char** environ;

namespace quorvel::testing {

class PrivateBus {
 public:
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  PrivateBus() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    char arg0[] = "dbus-daemon";
    char arg1[] = "--session";
    char arg2[] = "--nofork";
    char arg3[] = "--nosyslog";
    char arg4[] = "--print-address=1";
    char* argv[] = {arg0, arg1, arg2, arg3, arg4, nullptr};
    if (posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // Stops at the newline or when a byte takes over 30 seconds. With the write end closed above,
    // a daemon that exits early gives end of file at once.
    for (char c = 0; pid_ > 0;) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 30'000) <= 0 || ::read(fds[0], &c, 1) != 1 || c == '\n') break;
      address_.push_back(c);
    }
    ::close(fds[0]);
  }
  ~PrivateBus() {
    // Needed because kill with -1 would signal every process the user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace quorvel::testing
