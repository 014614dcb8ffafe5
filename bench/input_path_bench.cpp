// The native input path on a real X server (Xvfb with openbox, the GTK fixture as the target): the
// time from a synthetic key press to the core's callback (goal: median under 1 ms) and the time to
// freeze the insertion target of the fixture's focused entry (goal: under 10 ms). The baseline is one
// round trip to the same X server, measured in the same run; `round_trips` is each one's mean time
// over it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "native/desktop/x11/x11_desktop.hpp"
#include "native/input/native_input.hpp"
// X11 last: its macros clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include "tests/support/eventually.hpp"
#include "tests/support/idle_core.hpp"
#include "tests/support/recording_target.hpp"
#include "tests/support/x11_session.hpp"

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;

// Counts the key events the tap hands to the core.
class CountingCore final : public testing::IdleCore {
 public:
  std::atomic<std::uint64_t> key_events{0};

  bool shortcut_event(std::uint16_t, bool, std::uint16_t, bool) override {
    key_events.fetch_add(1, std::memory_order_release);
    return false;
  }
};

// One desktop session for the whole run.
struct Session {
  Session() {
    fixture = x11.start_fixture("entry");
    desktop = native::x11::open_x11_desktop(x11.display().c_str());
    input = std::make_shared<native::NativeInput>(desktop, core);
    driver = XOpenDisplay(x11.display().c_str());
    tapped = input->start_fn_monitor();
    // Wait until the fixture is frontmost and its focus readable.
    testing::eventually([this] { return testing::recording_target_readable(*input); }, std::chrono::seconds(30));
  }
  ~Session() {
    input.reset();
    desktop.reset();
    XCloseDisplay(driver);
  }

  testing::X11Session x11;
  pid_t fixture = 0;
  CountingCore core;
  std::shared_ptr<native::Desktop> desktop;
  std::shared_ptr<native::NativeInput> input;
  Display* driver = nullptr;
  bool tapped = false;
};

Session& session() {
  static Session instance;
  return instance;
}

// The mean X round trip of the last run, the baseline of the other two: their counter `round_trips`
// is their mean time over it.
double g_round_trip_seconds = 0;

void report_round_trips(benchmark::State& state, double seconds) {
  if (g_round_trip_seconds > 0 && state.iterations() > 0)
    state.counters["round_trips"] = seconds / static_cast<double>(state.iterations()) / g_round_trip_seconds;
}

void BM_XServerRoundTrip(benchmark::State& state) {
  Session& s = session();
  double total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    XSync(s.driver, False);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    total += seconds;
    state.SetIterationTime(seconds);
  }
  if (state.iterations() > 0) g_round_trip_seconds = total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_XServerRoundTrip)->UseManualTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_KeyPressToCoreCallback(benchmark::State& state) {
  Session& s = session();
  if (!s.tapped) {
    state.SkipWithError("the key tap did not start");
    return;
  }
  const KeyCode shift = XKeysymToKeycode(s.driver, XK_Shift_L);
  bool press = true;
  double total = 0;
  for (auto _ : state) {
    const std::uint64_t before = s.core.key_events.load(std::memory_order_acquire);
    const auto start = Clock::now();
    XTestFakeKeyEvent(s.driver, shift, press ? True : False, CurrentTime);
    XFlush(s.driver);
    while (s.core.key_events.load(std::memory_order_acquire) == before) {
      if (Clock::now() - start > std::chrono::seconds(10)) {
        state.SkipWithError("no key event arrived");
        return;
      }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    total += seconds;
    state.SetIterationTime(seconds);
    press = !press;
  }
  report_round_trips(state, total);
  if (!press) {
    XTestFakeKeyEvent(s.driver, shift, False, CurrentTime);
    XFlush(s.driver);
  }
}
BENCHMARK(BM_KeyPressToCoreCallback)->UseManualTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_FreezeFixtureTarget(benchmark::State& state) {
  Session& s = session();
  const auto start = Clock::now();
  for (auto _ : state) {
    if (!testing::recording_target_readable(*s.input)) {
      state.SkipWithError("no target was frozen");
      return;
    }
  }
  report_round_trips(state, std::chrono::duration<double>(Clock::now() - start).count());
}
BENCHMARK(BM_FreezeFixtureTarget)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
