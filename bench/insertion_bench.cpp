// Delivery on a real X server (Xvfb with openbox, the GTK fixture's entry as the target, the user's
// clipboard held by xclip): the time from the insertion call to the proven arrival of the text
// (goal: median under 60 ms) and the time from the proof to the user's clipboard being served again.
// The baseline is one round trip to the same X server, measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "native/desktop/x11/x11_desktop.hpp"
#include "native/input/native_input.hpp"
#include "native/insertion/delivery.hpp"
// X11 last: its macros clash with names above.
#include <X11/Xlib.h>
#include "tests/support/eventually.hpp"
#include "tests/support/idle_core.hpp"
#include "tests/support/recording_target.hpp"
#include "tests/support/x11_session.hpp"

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;

struct Session {
  Session() {
    fixture = x11.start_fixture("entry");
    x11.run({"sh", "-c", "printf 'the user clipboard' | xclip -selection clipboard -i"});
    desktop = native::x11::open_x11_desktop(x11.display().c_str());
    input = std::make_shared<native::NativeInput>(desktop, core);
    delivery = std::make_shared<native::Delivery>(input);
    driver = XOpenDisplay(x11.display().c_str());
    testing::eventually([this] { return testing::recording_target_readable(*input); }, std::chrono::seconds(30));
  }
  ~Session() {
    delivery.reset();
    input.reset();
    desktop.reset();
    XCloseDisplay(driver);
  }

  // One paste of "x": the time to proof, and from proof to the restored clipboard.
  bool paste(double& to_proof, double& to_restore) {
    native::FrozenTarget target;
    native::AxRef element(input->capture_recording_target(target));
    native::AxRef window(target.window);
    if (!element) return false;
    std::shared_ptr<native::DeliveryObservation> observation;
    const double start = native::monotonic_now();
    if (delivery->insert_frozen_target(target.pid, element.get(), window.get(), target.epoch, target.location,
                                       target.length, "x", true, &observation) != QV_PASTE_DISPATCHED)
      return false;
    const bool proven = delivery->observe_insertion(observation, 1) == QV_PASTE_PROVEN;
    const double restored = native::monotonic_now();
    if (!proven) return false;
    to_proof = observation->proof_at - start;
    to_restore = restored - observation->proof_at;
    return true;
  }

  testing::X11Session x11;
  pid_t fixture = 0;
  testing::IdleCore core;
  std::shared_ptr<native::Desktop> desktop;
  std::shared_ptr<native::NativeInput> input;
  std::shared_ptr<native::Delivery> delivery;
  Display* driver = nullptr;
};

Session& session() {
  static Session instance;
  return instance;
}

void BM_XServerRoundTrip(benchmark::State& state) {
  Session& s = session();
  for (auto _ : state) {
    const auto start = Clock::now();
    XSync(s.driver, False);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_XServerRoundTrip)->UseManualTime()->Repetitions(5)->ReportAggregatesOnly(true);

// One paste per iteration, timed by one of its two spans: the insertion call to the proven arrival,
// or the proof to the user's clipboard served again.
enum class Span { ToProof, ToRestore };

template <Span span>
void BM_Paste(benchmark::State& state) {
  Session& s = session();
  for (auto _ : state) {
    double to_proof = 0;
    double to_restore = 0;
    if (!s.paste(to_proof, to_restore)) {
      state.SkipWithError("the paste was not proven");
      return;
    }
    state.SetIterationTime(span == Span::ToProof ? to_proof : to_restore);
  }
}
BENCHMARK(BM_Paste<Span::ToProof>)
    ->Name("BM_InsertionToProvenArrival")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Paste<Span::ToRestore>)
    ->Name("BM_ProofToRestoredClipboard")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
