// Test support: a private PulseAudio server for one test, in that test's own folder: a native
// protocol socket there, a null sink "speaker" at 48 kHz whose monitor feeds the virtual
// microphones the test adds (remapped sources), a default sink "headphones" that no microphone
// hears (the program's cues play there), pactl and pacat against it, and the end of every process
// it started (PID 1 may not reap orphans here). Like a real microphone, the virtual ones deliver
// steady silence while nothing plays: a stream of zeros plays into the speaker all the time, and
// what a test plays goes in with low latency. One per test; not thread-safe.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace quorvel::testing {

// A child process, ended and reaped when destroyed.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env_overrides,
        const std::filesystem::path& output) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      bool overridden = false;
      for (const auto& o : env_overrides)
        if (entry.substr(0, entry.find('=') + 1) == o.substr(0, o.find('=') + 1)) overridden = true;
      if (!overridden) env.push_back(entry);
    }
    env.insert(env.end(), env_overrides.begin(), env_overrides.end());
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Child& operator=(Child&& other) noexcept {
    if (this != &other) {
      end();
      pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
  }
  ~Child() { end(); }

  // Waits for the exit; its status, or nothing on the time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // SIGTERM, then SIGKILL if it has not ended within a few seconds; always reaped.
  void end() {
    if (pid_ <= 0) return;
    signal(SIGTERM);
    if (wait(std::chrono::seconds(5))) return;
    signal(SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

class PulseServer {
 public:
  explicit PulseServer(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_ / "run");
    std::filesystem::create_directories(dir_ / "state");
    server_ = Child({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                     "--disable-shm=yes", "--realtime=no", "--high-priority=no", "--log-target=stderr", "-L",
                     "module-native-protocol-unix socket=" + socket().string() + " auth-anonymous=1", "-L",
                     "module-null-sink sink_name=speaker rate=48000 channels=2", "-L",
                     "module-null-sink sink_name=headphones rate=48000 channels=2"},
                    environment(), dir_ / "pulseaudio.log");
    bool started = false;
    for (int i = 0; i < 600 && !started; ++i) {
      started = pactl({"info"}) == 0;
      if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!started) throw std::runtime_error("the private PulseAudio server did not start: " + log());
    if (pactl({"set-default-sink", "headphones"}) != 0) throw std::runtime_error("no default sink: " + log());
    silence_ = Child({"pacat", "--playback", "--raw", "--device=speaker", "--rate=48000", "--channels=2",
                      "--format=s16le", "--latency-msec=" + std::to_string(kLatencyMs), "/dev/zero"},
                     environment(), dir_ / "silence.log");
  }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;
  ~PulseServer() {
    silence_.end();
    server_.end();
  }

  // The playback latency of what the tests play: a buffer of a second, so that a player starved by
  // busy cores plays on from it instead of leaving gaps in the speech (100 ms did not survive two
  // busy cores); and the latency of a device, for audio that must reach the microphones at once.
  static constexpr int kLatencyMs = 1000;
  static constexpr int kDeviceLatencyMs = 20;

  std::filesystem::path socket() const { return dir_ / "native"; }
  std::string address() const { return "unix:" + socket().string(); }

  // The variables under which clients find this server (and nothing of the user's).
  std::vector<std::string> environment() const {
    return {"HOME=" + dir_.string(), "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
            "PULSE_RUNTIME_PATH=" + (dir_ / "run").string(), "PULSE_STATE_PATH=" + (dir_ / "state").string(),
            "PULSE_SERVER=" + address()};
  }

  int pactl(const std::vector<std::string>& args, std::string* output = nullptr) {
    std::vector<std::string> argv{"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto out = dir_ / "pactl.out";
    std::filesystem::remove(out);
    Child child(argv, environment(), out);
    const auto status = child.wait(std::chrono::seconds(30));
    if (output) {
      std::ifstream in(out);
      *output = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return status.value_or(-1);
  }

  // A virtual microphone: a source of its own format fed by the speaker's monitor. Answers the
  // module's index.
  std::string add_microphone(const std::string& name, const std::string& format, unsigned rate, unsigned channels,
                             const std::string& description) {
    std::string index;
    std::vector<std::string> args{"load-module",
                                  "module-remap-source",
                                  "source_name=" + name,
                                  "master=speaker.monitor",
                                  "format=" + format,
                                  "rate=" + std::to_string(rate),
                                  "channels=" + std::to_string(channels),
                                  "source_properties=\"device.description='" + description + "'\""};
    if (channels == 1) {
      args.push_back("channel_map=mono");
      args.push_back("master_channel_map=front-left");
    }
    if (pactl(args, &index) != 0) throw std::runtime_error("cannot add microphone " + name + ": " + log());
    while (!index.empty() && (index.back() == '\n' || index.back() == ' ')) index.pop_back();
    return index;
  }

  // Plays raw 16 kHz mono 16-bit PCM into the speaker (and so into every virtual microphone).
  Child play(const std::filesystem::path& pcm, int latency_ms = kLatencyMs) {
    return Child({"pacat", "--playback", "--raw", "--device=speaker", "--rate=16000", "--channels=1", "--format=s16le",
                  "--latency-msec=" + std::to_string(latency_ms), pcm.string()},
                 environment(), dir_ / "pacat.log");
  }

  // Ends the server at once, as a crash would.
  void kill() {
    silence_.end();
    server_.signal(SIGKILL);
    (void)server_.wait(std::chrono::seconds(30));
  }

  std::string log() const {
    std::ifstream in(dir_ / "pulseaudio.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path dir_;
  Child server_;
  Child silence_;
};

}  // namespace quorvel::testing
