/*
 * Drives an OverlayModel with a manual clock and a fixed text measure, so that timers, animation
 * and layout have exact results. A test feeds in task states, levels, pointer events or
 * configuration and reads back state, frame, visibility or label. Time moves through
 * clock.advance, and a timer that has run out takes effect at the next poll. Tests that need a
 * fresh configuration per row build their own model on the fixture's clock. In the coordinates
 * used here y grows upwards, so a work area's y is its lower edge.
 */
#include "native/overlay/overlay_model.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "tests/support/fixed_text_measure.hpp"

namespace quorvel::native {
namespace {

using namespace std::chrono_literals;

// The main screen with a 30-point panel at its top, and a second, denser screen to its right.
Screens two_screens() {
  // Each entry is the number, the whole frame, the work area and the pixel scale. Screen 1 loses
  // 30 points at its top (770 of 800) and screen 2 loses 40 at its bottom (y runs from 40 to
  // 1080), so an offset taken from the frame instead of the work area shows up on screen 2.
  return {Screen{1, {0, 0, 1280, 800}, {0, 0, 1280, 770}, 1.0},
          Screen{2, {1280, 0, 1920, 1080}, {1280, 40, 1920, 1040}, 2.0}};
}

class OverlayTest : public ::testing::Test {
 protected:
  // The body runs after all three members are built, so the screens are in place before a test
  // applies its first state.
  OverlayTest() { overlay.set_screens(two_screens()); }
  ManualClock clock;
  testing::FixedTextMeasure measure;
  // Must stay below clock and measure: members are built in order of declaration and destroyed in
  // reverse, so both exist for as long as the model does.
  OverlayModel overlay{clock, measure};
};

// applied is what apply_state must return, and then_state is the state that must stand afterwards.
// The latter differs from the requested state when an update is refused or when 8 is drawn as 6.
struct Step {
  std::int32_t state;
  std::uint64_t task;
  bool applied;
  std::int32_t then_state;
};

TEST_F(OverlayTest, StatesAreOrderedByTaskAndDeduplicated) {
  // The rows share one model, so their order matters. {3, 4} is refused because {2, 5} came before
  // it, and {6, 5} because {7, 5} did. The last row shows that a newer task may go back to a lower
  // state.
  const Step steps[] = {
      {2, 5, true, 2},                     // recording
      {3, 4, false, 2},                    // an older task never overrides
      {3, 5, true, 3},  {3, 5, false, 3},  // the same pair twice is applied once
      {7, 5, true, 7},  {6, 5, false, 7},  // a success right after a failure of the same task keeps the failure
      {8, 5, false, 7},                    // a confirmed success counts as a success
      {8, 6, true, 6},                     // drawn as 6 for a newer task
      {1, 7, true, 1},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(overlay.apply_state(s.state, s.task), s.applied) << s.state << "/" << s.task;
    EXPECT_EQ(overlay.state(), s.then_state) << s.state << "/" << s.task;
  }
  // The accepted row {1, 7} sets the task; refused rows leave it as it was.
  EXPECT_EQ(overlay.task_id(), 7u);
}

TEST_F(OverlayTest, TheFirstUpdateIsAppliedEvenWhenItRepeatsTheInitialPair) {
  // This equals the pair the model starts with, so plain deduplication would drop it. It has to be
  // applied once, after which the panel exists; the second call is then an ordinary duplicate.
  EXPECT_TRUE(overlay.apply_state(0, 0));
  EXPECT_TRUE(overlay.panel_exists());
  EXPECT_FALSE(overlay.apply_state(0, 0));
}

// after is how long the state is held before it gives way to idle.
struct Ending {
  std::int32_t state;
  std::chrono::milliseconds after;
};

TEST_F(OverlayTest, TerminalStatesFallBackToIdleAfterTheirDuration) {
  const Ending endings[] = {{6, 650ms}, {8, 650ms}, {7, 2000ms}, {9, 10000ms}, {10, 1500ms}};
  std::uint64_t task = 1;
  for (const auto& e : endings) {
    // Task numbers start at 2 and rise with each row, so neither the order of tasks nor
    // deduplication can refuse an update.
    ASSERT_TRUE(overlay.apply_state(e.state, ++task));
    // The two polls enclose the deadline. For state 6 the state must still stand at 649 ms and be
    // gone at exactly 650 ms, so the deadline itself counts as expired.
    clock.advance(e.after - 1ms);
    overlay.poll();
    EXPECT_NE(overlay.state(), kOverlayIdle) << e.state;
    clock.advance(1ms);
    overlay.poll();
    EXPECT_EQ(overlay.state(), kOverlayIdle) << e.state;
    EXPECT_FALSE(overlay.next_deadline());
  }
}

TEST_F(OverlayTest, WorkingStatesHaveNoEndOfStateTimer) {
  // Each state doubles as its own task number, which keeps every update newer than the one before.
  // None of the five sets a deadline, so they last until another update replaces them.
  for (std::int32_t state = 1; state <= 5; ++state) {
    overlay.apply_state(state, static_cast<std::uint64_t>(state));
    EXPECT_FALSE(overlay.next_deadline()) << state;
    EXPECT_TRUE(overlay.animating()) << state;
  }
  // The loop ended on task 5, so task 9 is newer. State 6 is a still picture.
  overlay.apply_state(6, 9);
  EXPECT_FALSE(overlay.animating());
}

TEST_F(OverlayTest, ANewerStateCancelsThePendingEnd) {
  // State 6 would end at 650 ms. Recording begins at 500 ms and the poll comes at 1500 ms, so a
  // timer left over from the first state would have turned recording into idle.
  overlay.apply_state(6, 1);
  clock.advance(500ms);
  overlay.apply_state(2, 2);
  clock.advance(1s);
  overlay.poll();
  EXPECT_EQ(overlay.state(), kOverlayRecording);
}

TEST_F(OverlayTest, EnteringRecordingResetsTheBarsAndALevelOfOneDrivesThemTowardsTheTop) {
  overlay.apply_state(2, 1);
  // One level for each of the seven places in the sample window, so no old zero pulls a bar down.
  for (int i = 0; i < 7; ++i) overlay.level(1, 1.0f);
  // Enough ticks for the spring to settle. The target for a level of 1 is about 20.82, hence the
  // lower bound of 20.5, while 21 is the ceiling of 3 + 18.
  for (int i = 0; i < 300; ++i) overlay.animation_tick();
  for (const double h : overlay.bar_heights()) {
    EXPECT_GT(h, 20.5);
    EXPECT_LE(h, 21.0);
  }
  // Leaves recording and enters it again with a newer task. The bars must be back at their resting
  // height of 3 and the samples at zero at once, without a tick in between.
  overlay.apply_state(3, 1);
  overlay.apply_state(2, 2);
  for (const double h : overlay.bar_heights()) EXPECT_EQ(h, 3.0);
  for (const float s : overlay.samples()) EXPECT_EQ(s, 0.0f);
}

TEST_F(OverlayTest, OneTickMovesABarByTheSpringOfItsTarget) {
  overlay.apply_state(2, 1);
  for (int i = 0; i < 7; ++i) overlay.level(1, 1.0f);
  overlay.animation_tick();
  // target 3 + 18·√(0.999 / 1.019) = 20.8225; velocity 0.22 · 17.8225 · 0.68 = 2.6662
  EXPECT_NEAR(overlay.bar_heights()[0], 5.6662, 1e-3);
  EXPECT_NEAR(overlay.phase(), 0.13, 1e-12);
}

TEST_F(OverlayTest, LevelsAreClampedAndKeptOnlyWhileRecordingTheCurrentTask) {
  overlay.apply_state(2, 4);
  // An accepted level enters at the end of the window and pushes the earlier ones towards the
  // front. Four of these five calls count, so 0.5 ends at index 3 and the last value at index 6.
  // NaN becomes 0, 7 becomes 1 and -1 becomes 0.
  overlay.level(4, 0.5f);
  overlay.level(4, std::numeric_limits<float>::quiet_NaN());
  overlay.level(4, 7.0f);
  overlay.level(4, -1.0f);
  overlay.level(3, 0.9f);  // another task
  const auto& s = overlay.samples();
  EXPECT_EQ(s[3], 0.5f);
  EXPECT_EQ(s[4], 0.0f);
  EXPECT_EQ(s[5], 1.0f);
  EXPECT_EQ(s[6], 0.0f);
  // The task is still 4 but state 3 is not recording, so the 0.7 is dropped and index 6 keeps the
  // zero that came from -1.
  overlay.apply_state(3, 4);
  overlay.level(4, 0.7f);
  EXPECT_EQ(overlay.samples()[6], 0.0f);
}

// With preview set, the row calls preview() instead of applying a state, and the state member is
// not used.
struct LayoutCase {
  const char* name;
  const char* configuration;
  std::int32_t state;
  bool preview;
  Rect frame;
};

TEST_F(OverlayTest, LayoutOnTheWorkArea) {
  // The 40-wide anchor is centred at (1280 − 40) / 2 = 620 and the 88-wide pill at 596; a width of
  // 163 gives 558.5, rounded to 559 on the 1× grid. A stored x is the left edge of the 40-wide
  // anchor, and wider shapes keep its centre: 100 + 20 − 44 = 76. The highest y for a 28-high pill
  // is 770 − 28 = 742.
  const LayoutCase cases[] = {
      {"anchor centred 16 above the bottom", R"({"showIdleAnchor":true})", 0, false, {620, 16, 40, 12}},
      {"pill while recording", "{}", 2, false, {596, 16, 88, 28}},
      {"preview with a short label keeps 88", "{}", 0, true, {596, 16, 88, 28}},
      {"preview widens to the label",
       R"({"overlayShortcut":"Ctrl + Alt + Shift + Space"})",
       0,
       true,
       {559, 16, 163, 28}},
      {"stored placement", R"({"overlayPlacements":[{"displayId":1,"x":100,"y":50}]})", 2, false, {76, 50, 88, 28}},
      {"placement of another display is not used",
       R"({"overlayPlacements":[{"displayId":9,"x":100,"y":50}]})",
       2,
       false,
       {596, 16, 88, 28}},
      {"placement clamped into the work area",
       R"({"overlayPlacements":[{"displayId":1,"x":-500,"y":10000}]})",
       2,
       false,
       {0, 742, 88, 28}},
  };
  for (const auto& c : cases) {
    // A new model for each row, so that no configuration or state carries over and task 1 can be
    // used again.
    OverlayModel o{clock, measure};
    o.set_screens(two_screens());
    ASSERT_TRUE(o.configure(c.configuration)) << c.name;
    if (c.preview) o.preview();
    else o.apply_state(c.state, 1);
    EXPECT_EQ(o.frame(), c.frame) << c.name;
    EXPECT_TRUE(o.visible()) << c.name;
  }
}

TEST_F(OverlayTest, LayoutSnapsToThePixelGridOfTheScreen) {
  overlay.configure(R"({"overlayPlacements":[{"displayId":2,"x":100.3,"y":10.2}]})");
  // This point lies on screen 2. Without it the placement stored for display 2 would not apply.
  overlay.target_point({1500, 500});
  overlay.apply_state(2, 1);
  // centre 1280 + 100.3 + 20 = 1400.3, origin 1356.3 → 1356.5 on a 2× screen; bottom 50.2 → 50
  EXPECT_EQ(overlay.frame(), (Rect{1356.5, 50, 88, 28}));
}

TEST_F(OverlayTest, TheTargetPointChoosesTheDisplayAndAMissingDisplayFallsBackToTheMain) {
  overlay.target_point({2000, 100});
  EXPECT_EQ(overlay.presentation_display(), 2u);
  overlay.target_point({-50, -50});  // on no screen: unchanged
  EXPECT_EQ(overlay.presentation_display(), 2u);
  EXPECT_EQ(overlay.presentation_screen()->number, 2u);
  // The chosen display 2 is gone, so the lookup has to answer with the main screen; the
  // dereference below relies on getting one.
  overlay.set_screens({two_screens()[0]});
  EXPECT_EQ(overlay.presentation_screen()->number, 1u);
}

TEST_F(OverlayTest, HiddenIdleAnchorStillPreviewsForFifteenSeconds) {
  overlay.apply_state(0, 1);
  EXPECT_FALSE(overlay.visible());
  overlay.preview();
  EXPECT_TRUE(overlay.visible());
  // A preview has the size of the pill, not of the 40-wide anchor.
  EXPECT_EQ(overlay.frame().width, 88);
  // One millisecond before the end and then exactly on it. Since showIdleAnchor is not set, the
  // end of the preview also hides the overlay again.
  clock.advance(15s - 1ms);
  overlay.poll();
  EXPECT_TRUE(overlay.previewing());
  clock.advance(1ms);
  overlay.poll();
  EXPECT_FALSE(overlay.previewing());
  EXPECT_FALSE(overlay.hovering());
  EXPECT_FALSE(overlay.visible());
}

TEST_F(OverlayTest, PreviewIsIgnoredOutsideIdleOrWhileSuppressedAndAnyStateEndsIt) {
  overlay.apply_state(2, 1);
  overlay.preview();
  EXPECT_FALSE(overlay.previewing());
  overlay.apply_state(0, 1);
  // The model is idle by now, so suppression alone is what stops the preview.
  overlay.set_suppressed(true);
  overlay.preview();
  EXPECT_FALSE(overlay.previewing());
  overlay.set_suppressed(false);
  overlay.preview();
  EXPECT_TRUE(overlay.previewing());
  // The preview's own 15-second timer must go with it, and state 1 sets none, so no deadline is
  // left.
  overlay.apply_state(1, 2);
  EXPECT_FALSE(overlay.previewing());
  EXPECT_FALSE(overlay.hovering());
  EXPECT_FALSE(overlay.next_deadline());
}

TEST_F(OverlayTest, SuppressionHidesTheOverlayButStatesStillChange) {
  overlay.apply_state(2, 1);
  overlay.set_suppressed(true);
  EXPECT_FALSE(overlay.visible());
  EXPECT_FALSE(overlay.animating());
  // Suppression holds back showing and animating, not the states. The 3 taken in while hidden is
  // what appears once suppression is lifted, with no further update.
  overlay.apply_state(3, 1);
  EXPECT_EQ(overlay.state(), 3);
  EXPECT_FALSE(overlay.visible());
  overlay.set_suppressed(false);
  EXPECT_TRUE(overlay.visible());
  EXPECT_TRUE(overlay.animating());
}

TEST_F(OverlayTest, TheOverlayTakesTheMouseOnlyWhenIdleOrKeepingAResult) {
  for (std::int32_t state = 0; state <= 10; ++state) {
    overlay.apply_state(state, static_cast<std::uint64_t>(state) + 1);
    const bool takes = state == 0 || state == 9;
    EXPECT_EQ(overlay.ignores_mouse(), !takes) << state;
  }
}

TEST_F(OverlayTest, AClickWhileKeepingAResultAsksForTheCopy) {
  overlay.apply_state(9, 42);
  // No mouse_down came first: in state 9 the release alone makes the request, and its task_id
  // names the task whose result is wanted.
  const auto release = overlay.mouse_up();
  EXPECT_EQ(release.kind, OverlayRelease::Kind::CopyResult);
  EXPECT_EQ(release.task_id, 42u);
}

TEST_F(OverlayTest, RestoreReappliesTheKeptResultUnlessTheTaskIsOlder) {
  overlay.apply_state(9, 5);
  clock.advance(10s);
  overlay.poll();
  ASSERT_EQ(overlay.state(), 0);
  // The 10 seconds of state 9 have run out, so the model is idle on task 5. Restoring brings state
  // 9 back although the same pair was applied before.
  overlay.restore_result(5);
  EXPECT_EQ(overlay.state(), 9);
  overlay.restore_result(5);  // even the same pair again
  EXPECT_EQ(overlay.state(), 9);
  // Task 6 is newer, so restoring task 5 must not interrupt its recording.
  overlay.apply_state(2, 6);
  overlay.restore_result(5);
  EXPECT_EQ(overlay.state(), 2);
}

TEST_F(OverlayTest, HoverWidensTheIdleAnchorToTheShortcutLabel) {
  overlay.configure(R"({"showIdleAnchor":true,"overlayShortcut":"Ctrl + Alt + Shift + Space"})");
  overlay.apply_state(0, 1);
  // The argument tells whether the pointer is over the overlay at that moment. Entering counts
  // only with true and leaving only with false, so an event that disagrees with the pointer
  // changes nothing.
  overlay.mouse_entered(false);  // the pointer is not over it
  EXPECT_FALSE(overlay.hovering());
  overlay.mouse_entered(true);
  EXPECT_TRUE(overlay.hovering());
  EXPECT_EQ(overlay.frame().width, 163);
  EXPECT_EQ(overlay.label(), "Ctrl + Alt + Shift + Space");
  overlay.mouse_exited(true);
  EXPECT_TRUE(overlay.hovering());
  overlay.mouse_exited(false);
  EXPECT_FALSE(overlay.hovering());
  EXPECT_EQ(overlay.frame().width, 40);
}

TEST_F(OverlayTest, DraggingOntoAnotherDisplayStoresItsPlaceForLaterLayouts) {
  overlay.configure(
      R"({"showIdleAnchor":true,"overlayPlacements":[{"displayId":2,"x":1,"y":1},{"displayId":1,"x":5,"y":5}]})");
  overlay.apply_state(0, 1);
  const Rect start = overlay.frame();
  // Grabs the anchor 5 points in from its origin, and the drag keeps that offset: the pointer at
  // (1500, 300) puts the origin at (1495, 295), on screen 2.
  overlay.mouse_down({start.x + 5, start.y + 5});
  overlay.mouse_dragged({1500, 300});
  EXPECT_EQ(overlay.presentation_display(), 2u);
  const auto release = overlay.mouse_up();
  ASSERT_EQ(release.kind, OverlayRelease::Kind::Position);
  EXPECT_EQ(release.display, 2u);
  // origin (1495, 295), width 40: x = 1495 + 20 − 20 − 1280, y = 295 − 40
  EXPECT_EQ(release.x, 215);
  EXPECT_EQ(release.y, 255);
  // The old entry for display 2 is taken out and the new one added at the end, so the untouched
  // entry for display 1 moves to the front and each display still has one entry.
  const auto& placements = overlay.configuration()["overlayPlacements"];
  ASSERT_EQ(placements.size(), 2u);
  EXPECT_EQ(placements[0], (nlohmann::json{{"displayId", 1}, {"x", 5}, {"y", 5}}));
  EXPECT_EQ(placements[1], (nlohmann::json{{"displayId", 2}, {"x", 215}, {"y", 255}}));
  overlay.apply_state(2, 2);
  // centre 1280 + 215 + 20 = 1515 → origin 1471 on the 2× grid; bottom 40 + 255
  EXPECT_EQ(overlay.frame(), (Rect{1471, 295, 88, 28}));
}

TEST_F(OverlayTest, AClickWithoutMovingStoresNothingAndDragsOnlyStartWhenIdle) {
  overlay.configure(R"({"showIdleAnchor":true})");
  overlay.apply_state(0, 1);
  // The point lies inside the anchor's frame {620, 16, 40, 12}. With no drag before the release,
  // there is no new place to report.
  overlay.mouse_down({630, 20});
  EXPECT_EQ(overlay.mouse_up().kind, OverlayRelease::Kind::None);
  overlay.apply_state(2, 2);
  overlay.mouse_down({630, 20});
  overlay.mouse_dragged({100, 100});
  EXPECT_EQ(overlay.mouse_up().kind, OverlayRelease::Kind::None);
}

TEST_F(OverlayTest, ADragIsKeptInsideTheWorkArea) {
  overlay.configure(R"({"showIdleAnchor":true})");
  overlay.apply_state(0, 1);
  overlay.mouse_down({630, 20});
  // Neither this point nor the next lies on a screen, so screen 1's work area still bounds the
  // drag. Unbounded, the origin would reach y = 16 − 320 = −304 here and x = 620 − 1530 = −910
  // below.
  overlay.mouse_dragged({630, -300});
  EXPECT_EQ(overlay.frame().y, 0);
  overlay.mouse_dragged({-900, 20});
  EXPECT_EQ(overlay.frame().x, 0);
}

TEST_F(OverlayTest, ConfigurationThatIsNotAnObjectIsIgnored) {
  // A valid configuration comes first, so the last check shows that refused texts leave it in
  // force.
  ASSERT_TRUE(overlay.configure(R"({"uiLanguage":"en-US"})"));
  for (const char* text : {"[1,2]", "not json", "\"en-US\"", ""}) EXPECT_FALSE(overlay.configure(text)) << text;
  EXPECT_TRUE(overlay.english());
}

struct LabelCase {
  std::int32_t state;
  const char* english;
  const char* chinese;
};

TEST_F(OverlayTest, LabelsInBothLanguages) {
  const LabelCase cases[] = {
      {6, "\u2713", "\u2713"},
      {7, "Failed", "未完成"},
      {9, "Copy result", "复制结果"},
      {10, "Cancelled", "已取消"},
      {2, "", ""},
      {4, "", ""},
  };
  std::uint64_t task = 1;
  for (const auto& c : cases) {
    for (const bool en : {true, false}) {
      // Each row and language gets its own model, so a label depends on that configuration and
      // state alone.
      OverlayModel o{clock, measure};
      o.set_screens(two_screens());
      o.configure(en ? R"({"uiLanguage":"en-US"})" : R"({"uiLanguage":"zh-CN"})");
      o.apply_state(c.state, ++task);
      EXPECT_EQ(o.label(), en ? c.english : c.chinese) << c.state;
    }
  }
  // The fixture's model was not configured here, so this is the label of the default shortcut.
  overlay.preview();
  EXPECT_EQ(overlay.label(), "\u2325 Space");
}

}  // namespace
}  // namespace quorvel::native
