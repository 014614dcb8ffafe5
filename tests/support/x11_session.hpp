// A private desktop session for one test process: Xvfb on a display it picks itself (-displayfd, so
// tests run in parallel), its own session bus and XDG_RUNTIME_DIR (the accessibility bus lives
// there), openbox as the window manager, and the GTK fixture application. The environment of this
// process is pointed at the session. Every process started here, and every process they leave behind
// (this process becomes their subreaper), is ended by the destructor.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quorvel::testing {

class X11Session {
 public:
  X11Session() {
    try {
      start();
    } catch (...) {
      stop();
      throw;
    }
  }

  X11Session(const X11Session&) = delete;
  X11Session& operator=(const X11Session&) = delete;

  ~X11Session() { stop(); }

  const std::string& display() const { return display_; }
  // The session's private folder (XDG_RUNTIME_DIR and HOME), removed with it.
  const std::string& runtime_dir() const { return runtime_dir_; }

  // The process whose window is in front (_NET_ACTIVE_WINDOW and its _NET_WM_PID), or 0.
  pid_t active_process() const {
    Display* x = XOpenDisplay(display_.c_str());
    if (!x) return 0;
    const auto cardinal = [x](Window window, const char* name) -> unsigned long {
      Atom type = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      unsigned long value = 0;
      if (XGetWindowProperty(x, window, XInternAtom(x, name, False), 0, 1, False, AnyPropertyType, &type, &format,
                             &count, &after, &data) == Success &&
          data && count == 1 && format == 32)
        value = *reinterpret_cast<unsigned long*>(data);
      if (data) XFree(data);
      return value;
    };
    const unsigned long active = cardinal(DefaultRootWindow(x), "_NET_ACTIVE_WINDOW");
    const auto pid = static_cast<pid_t>(active ? cardinal(active, "_NET_WM_PID") : 0);
    XCloseDisplay(x);
    return pid;
  }

  // Starts the GTK fixture with `focus` ("entry", "password", "text") and `more` of its options, and
  // answers its pid once the widget has the focus.
  pid_t start_fixture(const std::string& focus, const std::vector<std::string>& more = {}) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argv{QUORVEL_GTK_FIXTURE, "--focus", focus};
    argv.insert(argv.end(), more.begin(), more.end());
    const pid_t pid = spawn(argv, pipe_fds[1]);
    ::close(pipe_fds[1]);
    const std::string line = read_line(pipe_fds[0], std::chrono::seconds(30));
    ::close(pipe_fds[0]);
    if (line.rfind("ready ", 0) != 0) throw std::runtime_error("the fixture did not start: " + line);
    return pid;
  }

  // Starts `argv` in the session (ended with it) and answers its pid.
  pid_t start(const std::vector<std::string>& argv) { return spawn(argv, -1); }

  // Ends Xvfb (the display goes away).
  void end_display() {
    if (xvfb_ > 0) ::kill(xvfb_, SIGKILL);
  }

  // Runs a command to its end (for dbus-send and the like); answers its exit status.
  int run(const std::vector<std::string>& argv) {
    const pid_t pid = spawn(argv, -1, false);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  void start() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    char pattern[] = "/tmp/quorvel-x11-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    runtime_dir_ = pattern;
    ::chmod(pattern, 0700);
    ::setenv("XDG_RUNTIME_DIR", pattern, 1);
    ::setenv("HOME", pattern, 1);
    ::setenv("GTK_A11Y", "atspi", 1);
    ::setenv("NO_AT_BRIDGE", "0", 1);
    ::unsetenv("WAYLAND_DISPLAY");

    std::string display =
        read_line_of({"Xvfb", "-displayfd", "{fd}", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"});
    display_ = ":" + display;
    ::setenv("DISPLAY", display_.c_str(), 1);
    const std::string bus =
        read_line_of({"dbus-daemon", "--session", "--nofork", "--nosyslog", "--print-address={fd}"});
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    // The session's user has switched accessibility on, as the desktop's settings do.
    if (run({"gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus", "--method",
             "org.freedesktop.DBus.Properties.Set", "org.a11y.Status", "IsEnabled", "<true>"}) != 0)
      throw std::runtime_error("accessibility could not be switched on");
    // Openbox runs its start-up command once it is fully started, key bindings grabbed.
    const std::string ready = runtime_dir_ + "/openbox-ready";
    spawn({"openbox", "--sm-disable", "--startup", "touch " + ready}, -1);
    wait_for_file(ready);
  }

  void stop() {
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) ::kill(-*it, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (reap_all() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      for (pid_t child : children_) ::kill(-child, SIGKILL);
      kill_descendants();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (reap_all() && std::chrono::steady_clock::now() < deadline);
    std::error_code ignored;
    std::filesystem::remove_all(runtime_dir_, ignored);
  }

  void wait_for_file(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(path)) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the window manager did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Spawns `argv` in a process group of its own; `out` (when not -1) becomes its standard output.
  pid_t spawn(const std::vector<std::string>& argv, int out, bool keep = true) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int error = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) throw std::runtime_error("cannot start " + argv[0]);
    if (keep) children_.push_back(pid);
    return pid;
  }

  // Starts a program that writes one line to the descriptor named by "{fd}" and answers that line.
  std::string read_line_of(std::vector<std::string> argv) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
    ::fcntl(pipe_fds[0], F_SETFD, FD_CLOEXEC);
    for (auto& arg : argv) {
      const auto at = arg.find("{fd}");
      if (at != std::string::npos) arg.replace(at, 4, std::to_string(pipe_fds[1]));
    }
    const pid_t pid = spawn(argv, -1);
    if (argv[0] == "Xvfb") xvfb_ = pid;
    ::close(pipe_fds[1]);
    std::string line = read_line(pipe_fds[0], std::chrono::seconds(30));
    ::close(pipe_fds[0]);
    if (line.empty()) throw std::runtime_error(argv[0] + " did not start");
    return line;
  }

  static std::string read_line(int fd, std::chrono::seconds timeout) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c = 0;
      const ssize_t n = ::read(fd, &c, 1);
      if (n <= 0) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }

  // Kills every process that is now this process's child (orphans reparented to the subreaper).
  static void kill_descendants() {
    const std::string self = std::to_string(::getpid());
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      FILE* stat = std::fopen((entry.path() / "stat").c_str(), "r");
      if (!stat) continue;
      char buffer[512] = {};
      const size_t n = std::fread(buffer, 1, sizeof buffer - 1, stat);
      std::fclose(stat);
      const std::string text(buffer, n);
      const auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      // fields after the name: state ppid ...
      const auto ppid_at = text.find(' ', close + 2);
      if (ppid_at == std::string::npos) continue;
      const auto ppid_end = text.find(' ', ppid_at + 1);
      if (text.substr(ppid_at + 1, ppid_end - ppid_at - 1) == self) ::kill(std::stoi(name), SIGKILL);
    }
  }

  // Reaps ended children; answers whether any child remains.
  static bool reap_all() {
    for (;;) {
      int status = 0;
      const pid_t pid = ::waitpid(-1, &status, WNOHANG);
      if (pid > 0) continue;
      return pid == 0;  // -1 with ECHILD: none left
    }
  }

  std::string runtime_dir_;
  std::string display_;
  pid_t xvfb_ = -1;
  std::vector<pid_t> children_;
};

}  // namespace quorvel::testing
