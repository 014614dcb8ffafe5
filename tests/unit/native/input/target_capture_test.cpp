/*
 * Drives target capture on a simulated desktop. A seed records the frontmost process and the
 * interaction epoch, and a later freeze turns that seed into an element, a window and a selection
 * range, or into nothing if the situation changed meanwhile. CaptureEditor builds the common
 * starting desktop, and the table test alters it before the seed or between seed and freeze, then
 * compares the whole result at once. Other tests cover an epoch change in the middle of a freeze,
 * this program being frontmost itself, and the C functions. Handle counts are checked once
 * references are dropped, which pins who owns what a capture returns.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "native/desktop/sim_desktop.hpp"
#include "native/input/native_input.hpp"
#include "native/qv.h"
#include "tests/support/idle_core.hpp"
#include "tests/support/scoped_desktop.hpp"

namespace quorvel::native {
namespace {

using namespace std::chrono_literals;

constexpr std::int32_t kCaptureApp = 42;

// An editor (pid 42) whose focused text field sits in its window with the caret at 3.
struct CaptureEditor {
  explicit CaptureEditor(SimDesktop& desktop) {
    desktop.set_accessibility_trusted(true);
    desktop.set_frontmost(SimApplication::named(kCaptureApp, "org.example.editor"));
    // The window has to be added first, because the field is created with the window's id.
    window = desktop.add_element(SimElement::of(kCaptureApp, "AXWindow"));
    field = desktop.add_element(SimElement::of(kCaptureApp, "AXTextField", TextRange{3, 0}, window));
    desktop.set_application_focus(kCaptureApp, field, window);
  }
  // Plain ids inside the simulated desktop, not owned references: the editor still holds them when
  // the tests expect live_handles to be 0.
  int window = 0;
  int field = 0;
};

// The defaults describe a freeze that gave nothing, so Outcome{} is the expected value for a
// refusal. The pair -1/-1 also stands for an unknown range when an element was captured.
struct Outcome {
  bool element = false;
  bool window = false;
  std::uint8_t secure = 0;
  std::int64_t location = -1;
  std::int64_t length = -1;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Lets a failed comparison print its values. The cast is needed because a uint8_t would be
// streamed as a character, and 0 or 1 would be invisible.
std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << "{element " << o.element << ", window " << o.window << ", secure " << int(o.secure) << ", range "
             << o.location << "/" << o.length << "}";
}

struct Case {
  const char* name;
  // Runs after the editor is built and before the seed is taken, so its changes are already in
  // place when the seed is read.
  std::function<void(SimDesktop&, NativeInput&, const CaptureEditor&)> arrange;
  Outcome expected;
  // What happens between the seed and the freeze.
  std::function<void(SimDesktop&, NativeInput&)> between = [](SimDesktop&, NativeInput&) {};
};

TEST(TargetCapture, FreezeCases) {
  // The result for the untouched editor. Rows that expect it show that their change makes no
  // difference to the capture.
  const Outcome caret{true, true, 0, 3, 0};
  const Outcome nothing{};
  const Case cases[] = {
      {"a caret without selection", [](SimDesktop&, NativeInput&, const CaptureEditor&) {}, caret},
      {"a selection",
       [](SimDesktop& d, NativeInput&, const CaptureEditor& e) {
         d.update_element(e.field, [](SimElement& f) { f.selection = TextRange{2, 5}; });
       },
       Outcome{true, true, 0, 2, 5}},
      {"a click between the press and the freeze", [](SimDesktop&, NativeInput&, const CaptureEditor&) {}, nothing,
       [](SimDesktop&, NativeInput& input) { input.raise_interaction_epoch(); }},
      {"another application came to the front", [](SimDesktop&, NativeInput&, const CaptureEditor&) {}, nothing,
       [](SimDesktop& d, NativeInput&) { d.set_frontmost(SimApplication::named(43, "org.example.other")); }},
      {"an unreadable range keeps the element",
       [](SimDesktop& d, NativeInput&, const CaptureEditor& e) {
         d.update_element(e.field, [](SimElement& f) { f.selection.reset(); });
       },
       Outcome{true, true, 0, -1, -1}},
      {"a negative range is unknown",
       [](SimDesktop& d, NativeInput&, const CaptureEditor& e) {
         // One bad number discards the whole range: the length 0 would be valid by itself, yet it
         // is reported as -1 too.
         d.update_element(e.field, [](SimElement& f) { f.selection = TextRange{-1, 0}; });
       },
       Outcome{true, true, 0, -1, -1}},
      {"a secure text field is captured secure, range read",
       [](SimDesktop& d, NativeInput&, const CaptureEditor& e) {
         d.update_element(e.field, [](SimElement& f) { f.role = "AXSecureTextField"; });
       },
       Outcome{true, true, 1, 3, 0}},
      {"a secure subrole",
       [](SimDesktop& d, NativeInput&, const CaptureEditor& e) {
         // The role stays AXTextField here, so the subrole alone is enough to mark the target
         // secure.
         d.update_element(e.field, [](SimElement& f) { f.subrole = "AXSecureTextField"; });
       },
       Outcome{true, true, 1, 3, 0}},
      {"any field while secure input is on",
       [](SimDesktop& d, NativeInput&, const CaptureEditor&) { d.set_secure_input(true); },
       Outcome{true, true, 1, 3, 0}},
      {"not trusted", [](SimDesktop& d, NativeInput&, const CaptureEditor&) { d.set_accessibility_trusted(false); },
       nothing},
      {"window only, with the tap and the lifecycle monitor",
       [](SimDesktop& d, NativeInput& input, const CaptureEditor& e) {
         d.set_application_focus(kCaptureApp, std::nullopt, e.window);
         // A failed ASSERT leaves only this lambda; the loop body would still go on to the seed
         // and the freeze.
         ASSERT_TRUE(input.start_fn_monitor());
         input.start_lifecycle_monitor();
       },
       Outcome{false, true, 0, -1, -1}},
      {"window only without the tap",
       [](SimDesktop& d, NativeInput& input, const CaptureEditor& e) {
         d.set_application_focus(kCaptureApp, std::nullopt, e.window);
         input.start_lifecycle_monitor();
       },
       nothing},
      {"window only of another process",
       [](SimDesktop& d, NativeInput& input, const CaptureEditor& e) {
         // Both monitors run as in the accepted window-only row, so the foreign pid 99 is the one
         // thing that turns the answer into nothing.
         d.update_element(e.window, [](SimElement& w) { w.pid = 99; });
         d.set_application_focus(kCaptureApp, std::nullopt, e.window);
         ASSERT_TRUE(input.start_fn_monitor());
         input.start_lifecycle_monitor();
       },
       nothing},
      {"an element whose window is another process's still hands the window out",
       [](SimDesktop& d, NativeInput&, const CaptureEditor& e) {
         d.update_element(e.window, [](SimElement& w) { w.pid = 99; });
       },
       caret},
      {"the system-wide focus serves when the application does not answer",
       [](SimDesktop& d, NativeInput&, const CaptureEditor& e) {
         // The delay keeps the application's own focus answer from arriving in time, so the field
         // has to be found through the system-wide focus set on the next line.
         d.set_application_latency(kCaptureApp, 200ms);
         d.set_system_focus(e.field);
       },
       caret},
      {"the system-wide focus of another process is no element",
       [](SimDesktop& d, NativeInput&, const CaptureEditor& e) {
         const int foreign = d.add_element(SimElement::of(99, "AXTextField", TextRange{0, 0}));
         d.set_application_focus(kCaptureApp, std::nullopt, e.window);
         d.set_system_focus(foreign);
       },
       nothing},
      {"a focused element slower than 30 ms is kept with an unknown range and the application's window",
       [](SimDesktop& d, NativeInput&, const CaptureEditor& e) {
         // 50 ms lies between the two limits: long enough to lose the range, short enough to keep
         // the element.
         d.update_element(e.field, [](SimElement& f) { f.latency = 50ms; });
       },
       Outcome{true, true, 0, -1, -1}},
      {"a focused element slower than 80 ms is no element",
       [](SimDesktop& d, NativeInput&, const CaptureEditor& e) {
         d.update_element(e.field, [](SimElement& f) { f.latency = 100ms; });
       },
       nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto desktop = std::make_shared<SimDesktop>();
    testing::IdleCore core;
    auto input = std::make_shared<NativeInput>(desktop, core);
    const CaptureEditor editor(*desktop);
    c.arrange(*desktop, *input, editor);
    std::int32_t pid = 0;
    std::uint64_t epoch = 0;
    // The seed succeeds in every row, even the untrusted one; refusals show up only in the freeze.
    EXPECT_TRUE(input->capture_target_seed(&pid, &epoch));
    EXPECT_EQ(pid, kCaptureApp);
    c.between(*desktop, *input);
    FrozenTarget target;
    // The freeze hands out one reference as its return value and one in target.window. Each AxRef
    // takes over one of them and releases it.
    AxRef element(input->capture_seed_target(pid, epoch, target));
    AxRef window(target.window);
    EXPECT_EQ((Outcome{bool(element), bool(window), target.secure, target.location, target.length}), c.expected);
    if (element) {
      EXPECT_EQ(desktop->element_id(element.get()), editor.field);
      EXPECT_EQ(element->messaging_timeout(), 30ms) << "later reads on the element are bounded by 30 ms";
    }
    // Both references are dropped by hand because they would otherwise live to the end of the loop
    // body, after the handle count is read.
    element = AxRef();
    window = AxRef();
    EXPECT_EQ(desktop->live_handles(), 0) << "every handle the capture made is released once";
  }
}

TEST(TargetCapture, EpochChangeAtTheSecondOrThirdCheckGivesNothing) {
  for (int read : {2, 3}) {
    auto desktop = std::make_shared<SimDesktop>();
    testing::IdleCore core;
    auto input = std::make_shared<NativeInput>(desktop, core);
    const CaptureEditor editor(*desktop);
    std::int32_t pid = 0;
    std::uint64_t epoch = 0;
    input->capture_target_seed(&pid, &epoch);
    // Installed after the seed, so the epoch changes during the chosen read inside the freeze and
    // not before it starts.
    desktop->on_frontmost_read([&, read](int reads) {
      if (reads == read) input->raise_interaction_epoch();
    });
    FrozenTarget target;
    EXPECT_EQ(input->capture_seed_target(pid, epoch, target), nullptr) << "check " << read;
    EXPECT_EQ(target.window, nullptr);
    // An abandoned freeze has to give back whatever handles it made before it noticed the change.
    EXPECT_EQ(desktop->live_handles(), 0);
  }
}

TEST(TargetCapture, ThisProgramFrontmostGivesNoSeedAndNoTarget) {
  auto desktop = std::make_shared<SimDesktop>();
  testing::IdleCore core;
  auto input = std::make_shared<NativeInput>(desktop, core);
  const CaptureEditor editor(*desktop);
  // Gives this program the editor's pid, so the frontmost application counts as ourselves.
  desktop->set_current_process_id(kCaptureApp);
  std::int32_t pid = 0;
  std::uint64_t epoch = 0;
  EXPECT_FALSE(input->capture_target_seed(&pid, &epoch));
  EXPECT_EQ(pid, kCaptureApp) << "the seed still names the frontmost process";
  FrozenTarget target;
  EXPECT_EQ(input->capture_recording_target(target), nullptr);
}

TEST(TargetCapture, FlatInterfaceHandsOutOwnedReferences) {
  ScopedSimDesktop desktop;
  const CaptureEditor editor(*desktop);
  std::int32_t pid = 0;
  std::uint8_t secure = 0;
  std::int64_t location = -1;
  std::int64_t length = -1;
  void* window = nullptr;
  // Starts at 99 so that the 0 expected below can only have been written by the call.
  std::uint64_t epoch = 99;
  void* element = qv_capture_recording_target(&pid, &secure, &location, &length, &window, &epoch);
  ASSERT_NE(element, nullptr);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(pid, kCaptureApp);
  EXPECT_EQ(epoch, 0u);
  EXPECT_EQ(location, 3);
  EXPECT_EQ(length, 0);
  qv_retain_target(element);
  qv_release_target(element);
  // The extra retain and release cancel out, leaving one reference for the element and one for the
  // window.
  EXPECT_EQ(desktop->live_handles(), 2);
  qv_release_target(element);
  qv_release_target(window);
  qv_release_target(nullptr);
  EXPECT_EQ(desktop->live_handles(), 0);

  // Without an out window the window's reference is not leaked.
  element = qv_capture_seed_target(kCaptureApp, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(element, nullptr);
  qv_release_target(element);
  EXPECT_EQ(desktop->live_handles(), 0);
}

}  // namespace
}  // namespace quorvel::native
