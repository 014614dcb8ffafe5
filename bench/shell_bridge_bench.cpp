// The page's round trip through each window shell and an event burst reaching the page, under Xvfb:
// the program's own run (quorvel-bridge-probe) with GtkShell's WebKitGTK view, and with WebShell driven
// by headless Chromium. From the page's clock: the median and p99 of QUORVEL_BENCH_ROUND_TRIPS
// (default 2000) sequential calls of a sync command (get_history_enabled), and the span from the first
// to the last of QUORVEL_BENCH_BURST (default 1000) events the back end emits at once, with whether
// they all arrived in order. Goal: median < 1 ms, p99 < 5 ms. WebKit rounds the page's clock to whole
// milliseconds, so GtkShell's figures per call are in whole milliseconds; the mean over the whole run
// is exact in both.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "tests/support/program_session.hpp"

namespace {

using namespace std::chrono_literals;
using quorvel::testing::ProgramSession;

int setting(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

const std::string kSource = QUORVEL_SOURCE_DIR;
const std::string kScenarios = kSource + "/tests/integration/app/bridge_scenarios.js";

// A program with its standard input written and its standard output read line by line here.
struct Child {
  pid_t pid = 0;
  int in = -1;
  int out = -1;

  void say(const std::string& line) const {
    const std::string text = line + "\n";
    (void)::write(in, text.data(), text.size());
  }
  // The next line starting with `prefix`; throws after the time-out or at the end of the output.
  std::string line_starting(const std::string& prefix, std::chrono::seconds timeout = 180s) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c = 0;
      if (::read(out, &c, 1) <= 0) break;
      if (c != '\n') {
        line.push_back(c);
        continue;
      }
      if (line.starts_with(prefix)) return line;
      line.clear();
    }
    throw std::runtime_error("no line starting with " + prefix);
  }
  void end() {
    ::close(in);
    ::kill(pid, SIGTERM);
    if (ProgramSession::wait_exit(pid, 30s) < 0) ::kill(pid, SIGKILL);
    ::close(out);
  }
};

Child start(const std::vector<std::string>& argv) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int error = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (error != 0) throw std::runtime_error("cannot start " + argv[0]);
  return {pid, in[1], out[0]};
}

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values.at(at);
}

void report(benchmark::State& state, const quorvel::json::Value& seen) {
  const auto times = seen.at("times").get<std::vector<double>>();
  state.counters["rtt_median_ms"] = percentile(times, 0.5);
  state.counters["rtt_p99_ms"] = percentile(times, 0.99);
  state.counters["rtt_mean_ms"] = seen.at("totalMs").get<double>() / static_cast<double>(times.size());
  state.counters["round_trips"] = static_cast<double>(times.size());
  state.counters["burst_ms"] = seen.at("burstMs").get<double>();
  state.counters["burst_events"] = seen.at("burstCount").get<double>();
  state.counters["burst_in_order"] = seen.at("inOrder").get<bool>() ? 1 : 0;
}

std::string bench_options(int round_trips, int burst) {
  return quorvel::json::write(quorvel::json::Value{{"mode", "bench"}, {"roundTrips", round_trips}, {"burst", burst}});
}

void GtkShellBridge(benchmark::State& state) {
  const int round_trips = setting("QUORVEL_BENCH_ROUND_TRIPS", 2000);
  const int burst = setting("QUORVEL_BENCH_BURST", 1000);
  for (auto _ : state) {
    ProgramSession session;  // the desktop session the probe runs in
    Child probe = start({QUORVEL_BRIDGE_PROBE, "--script", kScenarios, bench_options(round_trips, burst)});
    probe.line_starting("ready");
    probe.say("burst " + std::to_string(burst));
    const std::string result = probe.line_starting("result ");
    report(state, quorvel::json::parse(result.substr(7)));
    probe.end();
  }
}
BENCHMARK(GtkShellBridge)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void WebShellBridgeInChromium(benchmark::State& state) {
  const int round_trips = setting("QUORVEL_BENCH_ROUND_TRIPS", 2000);
  const int burst = setting("QUORVEL_BENCH_BURST", 1000);
  for (auto _ : state) {
    ProgramSession session;  // the desktop session the probe runs in
    Child probe = start({QUORVEL_BRIDGE_PROBE, "--web-shell"});
    const std::string announced = probe.line_starting("quorvel: the page is at ");
    std::smatch address;
    if (!std::regex_search(announced, address, std::regex(R"(http://\S+)"))) throw std::runtime_error(announced);
    Child pages = start({QUORVEL_NODE, kSource + "/tests/integration/app/bridge_pages.mjs", QUORVEL_UI_DIR, address[0],
                         "bench", std::to_string(round_trips), std::to_string(burst)});
    pages.line_starting("ready");
    probe.say("burst " + std::to_string(burst));
    const std::string result = pages.line_starting("{");
    report(state, quorvel::json::parse(result));
    pages.end();
    probe.end();
  }
}
BENCHMARK(WebShellBridgeInChromium)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
