/*
 * Runs the capture of text and image around the focused element against a simulated desktop. The
 * fixture sets up one process with a window, a label, a password field and a focused text area. A
 * test first freezes a target and then captures from it, and may change the desktop in between.
 * Capture takes ownership of the target and gives JSON or nothing. Many tests end by checking that
 * no element reference is still held.
 */
#include "native/context/reference_capture.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "native/desktop/sim_capture_desktop.hpp"

namespace quorvel::native {
namespace {

constexpr std::int32_t kPid = 42;
constexpr std::uint32_t kWindowNumber = 77;
// The listed window is one unit off this frame on each value, so tests can tell which of the two a
// result came from.
const Frame kFrame{10, 20, 800, 600};

class ReferenceCapture : public ::testing::Test {
 protected:
  ReferenceCapture() {
    desktop->add_process({kPid, 7, false});
    desktop->set_frontmost(kPid);
    window = desktop->add_element({kPid, "AXWindow", "", std::nullopt, std::nullopt, std::nullopt, 0, kFrame, {}, {}});
    label = desktop->add_element(
        {kPid, "AXStaticText", "", "Visible label", std::nullopt, std::nullopt, window, {}, {}, {}});
    password = desktop->add_element(
        {kPid, "AXSecureTextField", "", "hunter2", std::nullopt, std::nullopt, window, {}, {}, {}});
    // The empty selection sits at offset 5, which splits the text into "Hello" and " world".
    focused = desktop->add_element({kPid, "AXTextArea", "", "Hello world", "", TextRange{5, 0}, window, {}, {}, {}});
    // The children can be set only now, as each of them needed the window's id first.
    desktop->update_element(window, [&](SimCaptureElement& e) { e.children = {label, password, focused}; });
    // Only the third entry is the wanted one: the first belongs to another process, and the second
    // has the right process and the exact frame but is a panel.
    desktop->set_windows({{9, 0, Frame{0, 0, 100, 100}, 5},
                          {kPid, 3, kFrame, 6},  // a panel above the window
                          {kPid, 0, Frame{11, 21, 801, 599}, kWindowNumber}});
    desktop->set_recognizer([](const WindowImage&) { return std::vector<std::string>{"Screen English", "屏幕中文"}; });
  }

  // Gives nothing both when freezing is refused and when the capture itself answers nothing; tests
  // that must tell these apart call the two functions directly.
  std::optional<json::Value> capture(
      CaptureSwitches switches = {true, true, true, true}, std::function<bool()> cancelled = [] { return false; }) {
    auto target = freeze_context_target(desktop, kPid, focused);
    if (!target) return std::nullopt;
    const auto text = capture_reference(std::move(target), switches, cancelled);
    if (!text) return std::nullopt;
    return json::parse(*text);
  }

  // Holds only once the target is gone, so it is called after the capture has consumed it.
  void expect_balanced() {
    for (const ElementId id : {window, label, password, focused}) EXPECT_EQ(desktop->references(id), 0) << id;
  }

  std::shared_ptr<SimCaptureDesktop> desktop = std::make_shared<SimCaptureDesktop>();
  ElementId window = 0, label = 0, password = 0, focused = 0;
};

TEST_F(ReferenceCapture, CapturesEverySourceAndNeverReadsAPasswordField) {
  const auto captured = capture();
  ASSERT_TRUE(captured);
  EXPECT_EQ((*captured)["selectedText"], "");
  EXPECT_EQ((*captured)["before"], "Hello");
  EXPECT_EQ((*captured)["after"], " world");
  // The walk follows the order of the children, one line for each text; the password field between
  // the two leaves no line.
  EXPECT_EQ((*captured)["application"], "Visible label\nHello world\n");
  EXPECT_EQ((*captured)["screenOcr"], "Screen English\n屏幕中文\n");
  EXPECT_EQ((*captured)["imageJpeg"], base64::encode("\xff\xd8\xff\xd9"));
  // One image is requested, in the size of the listed window and not the 800 by 600 of the
  // element.
  EXPECT_EQ(desktop->image_requests(), (std::vector<std::pair<int, int>>{{801, 599}}));
  expect_balanced();
}

TEST_F(ReferenceCapture, OnlyTheSourcesAskedForAreCaptured) {
  const auto captured = capture({false, true, false, false});
  ASSERT_TRUE(captured);
  // An empty selection is still written as an empty string, while sources not asked for have no
  // key at all.
  EXPECT_EQ(json::write(*captured), R"({"selectedText":""})");
  EXPECT_TRUE(desktop->image_requests().empty());
}

TEST_F(ReferenceCapture, FreezeRefusesWhatMustNotBeRead) {
  // Each condition is undone before the next is set, so every refusal has a single cause.
  desktop->set_current_process_id(kPid);
  EXPECT_FALSE(freeze_context_target(desktop, kPid, focused)) << "this process";
  desktop->set_current_process_id(1);
  desktop->set_secure_input(true);
  EXPECT_FALSE(freeze_context_target(desktop, kPid, focused)) << "secure input";
  desktop->set_secure_input(false);
  EXPECT_FALSE(freeze_context_target(desktop, kPid + 1, focused)) << "unknown process";
  desktop->set_frontmost(std::nullopt);
  // Process 0 asks for the frontmost application, and there is none now.
  EXPECT_FALSE(freeze_context_target(desktop, 0, focused)) << "no frontmost application";
  expect_balanced();
}

TEST_F(ReferenceCapture, AFocusedPasswordFieldFreezesNothing) {
  EXPECT_FALSE(freeze_context_target(desktop, kPid, password));
  expect_balanced();
  // Without an element only the on-screen window is frozen.
  auto window_only = freeze_context_target(desktop, 0, 0);
  ASSERT_TRUE(window_only);
  EXPECT_EQ(window_only->window_id, kWindowNumber);
  // With no element and no window left there is nothing to freeze.
  desktop->set_windows({});
  EXPECT_FALSE(freeze_context_target(desktop, 0, 0));
}

TEST_F(ReferenceCapture, AChangedTargetGivesNothing) {
  // Each change comes between freezing and capturing, so the capture has to check the target again
  // and not rely on what held at the freeze.
  for (const auto& change : std::vector<std::function<void()>>{
           [&] { desktop->relaunch(kPid); }, [&] { desktop->set_secure_input(true); }, [&] { desktop->quit(kPid); }}) {
    auto target = freeze_context_target(desktop, kPid, focused);
    ASSERT_TRUE(target);
    change();
    EXPECT_FALSE(capture_reference(std::move(target), {true, true, true, true}, [] { return false; }));
    // References must be given back even when the process they belong to has quit.
    expect_balanced();
    // Restores the process and the input state for the next round, whose first assertion would
    // fail otherwise.
    desktop->add_process({kPid, 7, false});
    desktop->set_secure_input(false);
  }
}

TEST_F(ReferenceCapture, ScreenSourcesNeedThePermissionAndASmallEnoughImage) {
  desktop->set_screen_capture_allowed(false);
  auto captured = capture();
  ASSERT_TRUE(captured);
  EXPECT_FALSE(captured->contains("screenOcr"));
  EXPECT_FALSE(captured->contains("imageJpeg"));
  EXPECT_TRUE(captured->contains("application"));

  desktop->set_screen_capture_allowed(true);
  const CaptureLimits limits;
  // The limit is inclusive: one byte over drops the image but keeps the recognised text, and the
  // exact size is accepted. Both encoders refer to the local limits, which must outlive the
  // captures.
  desktop->set_jpeg_encoder([&](const WindowImage&, double) { return std::string(limits.jpeg_bytes + 1, 'j'); });
  captured = capture();
  EXPECT_FALSE(captured->contains("imageJpeg"));
  EXPECT_TRUE(captured->contains("screenOcr"));
  desktop->set_jpeg_encoder([&](const WindowImage&, double) { return std::string(limits.jpeg_bytes, 'j'); });
  EXPECT_TRUE(capture()->contains("imageJpeg"));
}

TEST_F(ReferenceCapture, LargeWindowsAreScaledToTheLongestSide) {
  // Element and listed window get the same frame so that they still belong together. The longest
  // side, 3200, is halved to 1600, and 1000 becomes 500 with it.
  desktop->update_element(window, [](SimCaptureElement& e) { e.frame = Frame{0, 0, 3200, 1000}; });
  desktop->set_windows({{kPid, 0, Frame{0, 0, 3200, 1000}, kWindowNumber}});
  ASSERT_TRUE(capture());
  EXPECT_EQ(desktop->image_requests(), (std::vector<std::pair<int, int>>{{1600, 500}}));
}

TEST_F(ReferenceCapture, TheWindowWalkStopsAt128Elements) {
  std::vector<ElementId> many;
  for (int i = 0; i < 300; ++i)
    many.push_back(
        desktop->add_element({kPid, "AXStaticText", "", "x", std::nullopt, std::nullopt, window, {}, {}, {}}));
  // Replaces the fixture's children, so only the new elements add lines.
  desktop->update_element(window, [&](SimCaptureElement& e) { e.children = many; });
  const auto captured = capture({true, false, false, false});
  ASSERT_TRUE(captured);
  const std::string application = (*captured)["application"];
  // The window and 127 children are taken; every child holds one line.
  EXPECT_EQ(std::count(application.begin(), application.end(), '\n'), 127);
  // Covers all 300 children, including the 173 that the walk did not take.
  for (const ElementId id : many) EXPECT_EQ(desktop->references(id), 0);
}

TEST_F(ReferenceCapture, CancelledCaptureAnswersNothing) {
  EXPECT_FALSE(capture({true, true, true, true}, [] { return true; }));
  int calls = 0;
  // Answers false three times and true from the fourth call on, so the capture is stopped after it
  // has begun. It must ask at least four times for this to hold.
  EXPECT_FALSE(capture({true, true, true, true}, [&] { return ++calls > 3; }));
  expect_balanced();
}

TEST(ReferenceCaptureText, PrefixCountsUtf16UnitsAndNeverSplitsACharacter) {
  EXPECT_EQ(prefix_units("ab😀c", 2), "ab");
  // The emoji takes two UTF-16 units, so "ab" and the emoji need 4. A limit of 3 falls inside it
  // and the whole character is left out.
  EXPECT_EQ(prefix_units("ab😀c", 3), "ab");
  EXPECT_EQ(prefix_units("ab😀c", 4), "ab😀");
  EXPECT_EQ(prefix_units("中文", 1), "中");
}

}  // namespace
}  // namespace quorvel::native
