// Test support: the program itself (quorvel) in a private desktop session of its own: Xvfb,
// openbox, a session bus with an unlocked gnome-keyring (the program's keychain), a private HOME;
// its standard output read line by line and its log file read from the session's home.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/x11_session.hpp"

namespace quorvel::testing {

class ProgramSession {
 public:
  ProgramSession() {
    // Every folder of the program under the session's home.
    for (const char* name : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) ::unsetenv(name);
    if (session_.run(
            {"sh", "-c", "echo -n session-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null"}) != 0)
      throw std::runtime_error("the keyring did not start");
  }

  X11Session& desktop() { return session_; }
  std::filesystem::path home() const { return session_.runtime_dir(); }
  std::filesystem::path log_file() const { return home() / ".local/state/com.halvenmoor.Quorvel/quorvel.log"; }
  std::filesystem::path data() const { return home() / ".local/share/com.halvenmoor.Quorvel"; }

  // Starts quorvel with `args`; its standard output is read with line().
  pid_t start(const std::vector<std::string>& args) { return start_program(QUORVEL_PROGRAM, args); }

  // Starts `program` (a build of quorvel, an installed one) with `args`; its standard output is read
  // with line().
  pid_t start_program(const std::string& program, const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = spawn(argv, fds[1]);
    ::close(fds[1]);
    if (out_ >= 0) ::close(out_);
    out_ = fds[0];
    return pid;
  }
  ~ProgramSession() {
    if (out_ >= 0) ::close(out_);
  }

  // Starts `argv` with its standard output on `out` (-1: this process's). The session ends whatever
  // is left of it.
  static pid_t spawn(const std::vector<std::string>& argv, int out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int error = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
  }

  // Reads the lines of another program's standard output from `fd` from now on.
  void adopt_output(int fd) {
    if (out_ >= 0) ::close(out_);
    out_ = fd;
  }

  // The next line the last started program wrote (empty after the time-out).
  std::string line(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c = 0;
      if (::read(out_, &c, 1) <= 0) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }

  // Runs quorvel with `args` to its end (a second instance); its exit status, -1 after the time-out.
  int run(const std::vector<std::string>& args, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::vector<std::string> argv{QUORVEL_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return wait_exit(spawn(argv, -1), timeout);
  }

  static int wait_exit(pid_t pid, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid)
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  std::string log_text() const {
    std::ifstream file(log_file());
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }

  // Waits until the log holds `text`.
  bool wait_for_log(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(90)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (log_text().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  X11Session session_;
  int out_ = -1;
};

}  // namespace quorvel::testing
