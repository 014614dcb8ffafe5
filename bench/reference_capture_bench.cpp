// One reference capture on a real X server (Xvfb 1280×800 with openbox, the GTK fixture maximised
// with its English and Chinese lines): the accessible text around the caret and of the window plus
// the screen text of the whole screen through the warm Tesseract child (goal: under 700 ms). The
// baseline is the grab of the same window image alone, measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "native/context/reference_capture.hpp"
#include "native/context/screen_text.hpp"
#include "native/desktop/x11/x11_capture_desktop.hpp"
#include "native/desktop/x11/x11_desktop.hpp"
// X11 last: its macros clash with names above.
#include "tests/support/x11_session.hpp"

namespace {

using namespace quorvel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Session {
  Session() {
    fixture = x11.start_fixture("entry", {"--lines", "--maximized"});
    desktop = native::x11::open_x11_desktop(x11.display().c_str());
    screen_text = native::ScreenText::open();
    capture = native::x11::open_x11_capture_desktop(x11.display().c_str(), desktop, screen_text);
    if (!desktop || !screen_text || !capture) throw std::runtime_error("no X11 capture desktop");
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
      native::AxRef app = desktop->application_element(fixture, 500ms);
      if (app) element = native::AxRef(app->focused_ui_element());
      if (element) {
        auto target = freeze();
        if (target && target->window_bounds && target->window_bounds->width >= 1200) {
          bounds = *target->window_bounds;
          number = target->window_id;
          break;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    if (number == 0) throw std::runtime_error("the fixture's maximised window never showed");
    captured(true);  // the recogniser's models load once, before anything is timed
  }

  std::unique_ptr<QVReferenceTarget> freeze() {
    return native::freeze_context_target(
        capture, fixture, static_cast<native::ElementId>(reinterpret_cast<std::uintptr_t>(element.get())));
  }

  // One capture of the accessible text (and the screen text); false when something is missing.
  bool captured(bool screen) {
    const auto text = native::capture_reference(freeze(), {true, true, screen, false}, [] { return false; });
    return text && text->find("Kestrel") != std::string::npos &&
           (!screen || text->find("\"screenOcr\"") != std::string::npos);
  }

  quorvel::testing::X11Session x11;
  pid_t fixture = 0;
  std::shared_ptr<native::Desktop> desktop;
  std::shared_ptr<native::ScreenText> screen_text;
  std::shared_ptr<native::CaptureDesktop> capture;
  native::AxRef element;
  native::Frame bounds;
  std::uint32_t number = 0;
};

Session& session() {
  static Session instance;
  return instance;
}

void BM_WindowGrab(benchmark::State& state) {
  Session& s = session();
  for (auto _ : state) {
    const auto image =
        s.capture->window_image(s.number, static_cast<int>(s.bounds.width), static_cast<int>(s.bounds.height), 700ms);
    if (!image) {
      state.SkipWithError("no window image");
      return;
    }
    benchmark::DoNotOptimize(image->rgb.data());
  }
  state.counters["width"] = s.bounds.width;
  state.counters["height"] = s.bounds.height;
}
BENCHMARK(BM_WindowGrab)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

template <bool screen>
void BM_Capture(benchmark::State& state) {
  Session& s = session();
  for (auto _ : state) {
    if (!s.captured(screen)) {
      state.SkipWithError("the capture missed the fixture's text");
      return;
    }
  }
  state.counters["budget_ms"] = 700;
}
BENCHMARK(BM_Capture<false>)
    ->Name("BM_CaptureAccessibleText")
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Capture<true>)
    ->Name("BM_CaptureAccessibleAndScreenText")
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace
