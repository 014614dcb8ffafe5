// The program against a bare WebKitGTK window, side by side in one run under Xvfb: cold start to
// the page's first command answered (the bare window: to its page's load), idle memory as PSS summed
// over the process and its web and network processes (and the program's private memory), idle CPU
// and wake-ups per second. Figures are the median of QUORVEL_BENCH_STARTS cold starts (default 10)
// and one idle period of QUORVEL_BENCH_IDLE_SECONDS (default 60) per program.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/program_session.hpp"

namespace {

using namespace std::chrono_literals;
using quorvel::testing::ProgramSession;
using Clock = std::chrono::steady_clock;

int setting(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// `pid` and every process below it.
std::vector<pid_t> tree_of(pid_t pid) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    children[parent].push_back(std::stoi(name));
  }
  std::vector<pid_t> out{pid};
  for (std::size_t i = 0; i < out.size(); ++i)
    for (const pid_t child : children[out[i]]) out.push_back(child);
  return out;
}

long field_kb(const std::string& text, const std::string& key) {
  const auto at = text.find(key + ":");
  return at == std::string::npos ? 0 : std::atol(text.c_str() + at + key.size() + 1);
}

struct Usage {
  double cpu_seconds = 0;
  std::map<pid_t, long> sleeps;  // voluntary context switches by thread: each is a wake-up later
  long pss_kb = 0;
  long main_private_kb = 0;
};

// The wake-ups between two readings: a thread's sleeps since the first (all of them for a thread
// that was not there yet). A thread that ended between them is not counted.
long wakeups_between(const Usage& before, const Usage& after) {
  long total = 0;
  for (const auto& [thread, sleeps] : after.sleeps) {
    const auto earlier = before.sleeps.find(thread);
    total += sleeps - (earlier == before.sleeps.end() ? 0 : earlier->second);
  }
  return total;
}

Usage usage_of(pid_t pid) {
  Usage usage;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (const pid_t member : tree_of(pid)) {
    const std::filesystem::path proc = "/proc/" + std::to_string(member);
    const std::string stat = read_file(proc / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> fields((std::istream_iterator<std::string>(rest)), std::istream_iterator<std::string>());
    if (fields.size() > 12) usage.cpu_seconds += (std::stod(fields[11]) + std::stod(fields[12])) / tick;
    std::error_code error;
    for (const auto& thread : std::filesystem::directory_iterator(proc / "task", error)) {
      const std::string status = read_file(thread.path() / "status");
      usage.sleeps[std::stoi(thread.path().filename())] = field_kb(status, "\nvoluntary_ctxt_switches");
    }
    const std::string rollup = read_file(proc / "smaps_rollup");
    usage.pss_kb += field_kb(rollup, "Pss");
    if (member == pid) usage.main_private_kb = field_kb(rollup, "Private_Clean") + field_kb(rollup, "Private_Dirty");
  }
  return usage;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

struct Figures {
  double start_ms = 0;
  double pss_mb = 0;
  double main_private_mb = 0;
  double cpu_percent = 0;
  double wakeups = 0;
};

class Contest {
 public:
  Contest() : bare_(QUORVEL_BARE_WINDOW) {}

  // One cold start of quorvel: until the log names the page's first answer.
  double program_start() {
    std::filesystem::remove(session_.log_file());
    const auto begin = Clock::now();
    const pid_t pid = session_.start({});
    while (read_file(session_.log_file()).find("first_command_answered") == std::string::npos) {
      if (Clock::now() - begin > 120s) throw std::runtime_error("quorvel did not answer");
      std::this_thread::sleep_for(2ms);
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    end(pid);
    return ms;
  }

  double bare_start() {
    const auto begin = Clock::now();
    const pid_t pid = start_bare();
    if (session_.line(120s) != "loaded") throw std::runtime_error("the bare window did not load");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    end(pid);
    return ms;
  }

  // Both idle side by side for `seconds`.
  std::pair<Figures, Figures> idle(int seconds) {
    std::filesystem::remove(session_.log_file());
    const pid_t program = session_.start({});
    while (read_file(session_.log_file()).find("first_command_answered") == std::string::npos)
      std::this_thread::sleep_for(20ms);
    const pid_t bare = start_bare();
    session_.line(120s);
    std::this_thread::sleep_for(3s);  // both settled
    const Usage program_before = usage_of(program), bare_before = usage_of(bare);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const Usage program_after = usage_of(program), bare_after = usage_of(bare);
    auto figures = [seconds](const Usage& before, const Usage& after) {
      Figures f;
      f.pss_mb = static_cast<double>(after.pss_kb) / 1024;
      f.main_private_mb = static_cast<double>(after.main_private_kb) / 1024;
      f.cpu_percent = 100 * (after.cpu_seconds - before.cpu_seconds) / seconds;
      f.wakeups = static_cast<double>(wakeups_between(before, after)) / seconds;
      return f;
    };
    const auto result = std::make_pair(figures(program_before, program_after), figures(bare_before, bare_after));
    end(program);
    end(bare);
    return result;
  }

 private:
  pid_t start_bare() {
    // Read like the program's output: the session keeps the last started program's standard output.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ProgramSession::spawn({bare_}, fds[1]);
    ::close(fds[1]);
    session_.adopt_output(fds[0]);
    return pid;
  }
  static void end(pid_t pid) {
    ::kill(pid, SIGTERM);
    if (ProgramSession::wait_exit(pid, 30s) < 0) ::kill(pid, SIGKILL);
  }

  ProgramSession session_;
  std::string bare_;
};

void ProgramAgainstBareWindow(benchmark::State& state) {
  const int starts = setting("QUORVEL_BENCH_STARTS", 10);
  const int idle_seconds = setting("QUORVEL_BENCH_IDLE_SECONDS", 60);
  Contest contest;
  for (auto _ : state) {
    std::vector<double> program, bare;
    for (int i = 0; i < starts; ++i) {
      program.push_back(contest.program_start());
      bare.push_back(contest.bare_start());
    }
    const auto [ours, baseline] = contest.idle(idle_seconds);
    state.counters["start_ms"] = median(program);
    state.counters["bare_start_ms"] = median(bare);
    state.counters["start_ratio"] = median(program) / median(bare);
    state.counters["pss_mb"] = ours.pss_mb;
    state.counters["bare_pss_mb"] = baseline.pss_mb;
    state.counters["pss_ratio"] = ours.pss_mb / baseline.pss_mb;
    state.counters["main_private_mb"] = ours.main_private_mb;
    state.counters["cpu_percent"] = ours.cpu_percent;
    state.counters["bare_cpu_percent"] = baseline.cpu_percent;
    state.counters["wakeups_per_s"] = ours.wakeups;
    state.counters["bare_wakeups_per_s"] = baseline.wakeups;
  }
}
BENCHMARK(ProgramAgainstBareWindow)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
