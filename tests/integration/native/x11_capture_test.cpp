// Reference captures on a real X server: Xvfb with openbox, the accessibility bus, the GTK fixture
// (its entry under the caret, a password entry, a text view and, with --lines, an English and a
// Chinese line in large type) and Tesseract for the screen text.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/json.hpp"
#include "native/context/reference_capture.hpp"
#include "native/context/screen_text.hpp"
#include "native/context/window_image.hpp"
#include "native/desktop/utf16.hpp"
#include "native/desktop/x11/x11_capture_desktop.hpp"
#include "native/desktop/x11/x11_desktop.hpp"
#include "native/platform.hpp"
#include "native/qv.h"
#include "src/reference_context/capture_task.hpp"
#include "tests/fakes/run_sync.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/scoped_desktop.hpp"
// X11 last: its macros clash with names above.
#include "tests/support/x11_session.hpp"

namespace quorvel::native {
namespace {

using namespace std::chrono_literals;

using quorvel::testing::eventually;

// EVP_DecodeBlock turns every four characters into three bytes and counts the padding as zero
// bytes, so one byte is taken off for each trailing '='. For "QQ==" it returns 3, two signs are
// dropped and one byte, "A", remains. Malformed input gives an empty string.
std::string unbase64(const std::string& text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  std::size_t size = static_cast<std::size_t>(n);
  if (!text.empty() && text.back() == '=') --size;
  if (text.size() > 1 && text[text.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

// Each test gets its own object of this class, and so its own X session, desktop, screen text and
// capture desktop. They are opened in that order because the capture desktop is built from the
// other two, and any piece that does not open throws, so no test body runs on a half-made set.
class CaptureOnX11 : public ::testing::Test {
 protected:
  CaptureOnX11() {
    desktop = x11::open_x11_desktop(session.display().c_str());
    if (!desktop) throw std::runtime_error("no X11 desktop");
    ScreenTextOptions text_options;
    text_options.runtime_dir = session.runtime_dir();
    screen_text = ScreenText::open(text_options);
    if (!screen_text) throw std::runtime_error("no folder for screen text");
    capture_desktop = x11::open_x11_capture_desktop(session.display().c_str(), desktop, screen_text);
    if (!capture_desktop) throw std::runtime_error("no X11 capture desktop");
  }

  // Releases in the reverse order of opening: the capture desktop was given the other two, so it
  // goes first. The session is a member and is destroyed only after this body.
  ~CaptureOnX11() override {
    capture_desktop.reset();
    screen_text.reset();
    desktop.reset();
  }

  // The fixture's focused element, once AT-SPI shows it (one reference, owned by the test).
  AxRef focused_element(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      // A fixture that is still starting may have no accessible application yet, or one without
      // focus. Either case falls through to the short sleep and another look, until the 30 s
      // deadline.
      AxRef app = desktop->application_element(pid, 500ms);
      if (app) {
        AxRef element(app->focused_ui_element());
        if (element) return element;
      }
      std::this_thread::sleep_for(20ms);
    }
    throw std::runtime_error("the fixture's focused element never showed");
  }

  // The id is the element's address and holds no reference, so a test keeps its AxRef alive for as
  // long as it uses the id.
  static ElementId id_of(const AxRef& element) {
    return static_cast<ElementId>(reinterpret_cast<std::uintptr_t>(element.get()));
  }

  // The product's waits are tens of milliseconds per accessibility call and under a second for the
  // screen text; a busy sanitizer build needs more, and no test here is about them.
  static CaptureLimits patient_limits() {
    CaptureLimits limits;
    limits.element_timeout = 5s;
    limits.walk_budget = 60s;
    limits.content_wait = 60s;
    limits.image_wait = 60s;
    return limits;
  }

  std::unique_ptr<QVReferenceTarget> freeze(pid_t pid, const AxRef& element) {
    return freeze_context_target(capture_desktop, pid, id_of(element), patient_limits());
  }

  // Uses the target up, so each further capture needs a new freeze. In the switches, the first two
  // are set together for the application and caret text, the third asks for the screen text and
  // the fourth for the window image. The cancel callback never cancels, and a missing result
  // throws here instead of being parsed.
  json::Value capture(std::unique_ptr<QVReferenceTarget> target, CaptureSwitches switches) {
    const auto text = capture_reference(
        std::move(target), switches, [] { return false; }, patient_limits());
    if (!text) throw std::runtime_error("no capture");
    return json::parse(*text);
  }

  // Signal 0 delivers nothing and only checks that the process exists. A killed child that nobody
  // has waited for still exists as a zombie, so ESRCH means it was reaped as well.
  static bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

  // Declared before the desktops because their opening needs its display name, and because members
  // are destroyed in reverse order, which leaves the session for last.
  testing::X11Session session;
  std::shared_ptr<Desktop> desktop;
  std::shared_ptr<ScreenText> screen_text;
  std::shared_ptr<CaptureDesktop> capture_desktop;
};

TEST_F(CaptureOnX11, TextAroundTheCaretTheSelectionAndTheWindowTextWithoutThePassword) {
  const pid_t fixture = session.start_fixture("entry", {"--lines"});
  const AxRef element = focused_element(fixture);
  auto target = freeze(fixture, element);
  ASSERT_TRUE(target);
  // The window fields are checked before the capture below, which moves the target away.
  EXPECT_NE(target->window_id, 0u) << "the accessible window matches its on-screen window";
  EXPECT_NE(target->window, 0u);
  const json::Value caret = capture(std::move(target), {true, true, false, false});
  EXPECT_EQ(caret.value("before", "?"), "a\U0001F600b");
  EXPECT_EQ(caret.value("after", "?"), "c");
  EXPECT_EQ(caret.value("selectedText", "?"), "");
  const std::string application = caret.value("application", "");
  // The pieces come from different widgets, so finding them all shows that the application text
  // covers the window and not just the focused entry.
  for (const char* shown : {"a\U0001F600bc", "line one\nline two", "Kestrel orbital harbour", "北极星项目启动"})
    EXPECT_NE(application.find(shown), std::string::npos) << shown << " in " << application;
  EXPECT_EQ(application.find("secret"), std::string::npos) << application;
  EXPECT_EQ(application.find("\u25CF"), std::string::npos) << "no masked password either: " << application;

  // The emoji selected (two UTF-16 units at 1).
  ASSERT_TRUE(eventually([&] { return element->set_selected_range({1, 2}) == AxStatus::NoError; }));
  // Needs a fresh freeze, since the first target was consumed. In UTF-16 units "a" is 0, the emoji
  // is 1 and 2, and "b" is 3, so the range {1, 2} leaves "a" before it and "bc" after it.
  const json::Value selected = capture(freeze(fixture, element), {true, true, false, false});
  EXPECT_EQ(selected.value("selectedText", "?"), "\U0001F600");
  EXPECT_EQ(selected.value("before", "?"), "a");
  EXPECT_EQ(selected.value("after", "?"), "bc");
}

TEST_F(CaptureOnX11, APasswordFieldUnderTheCaretGivesNoTarget) {
  const pid_t fixture = session.start_fixture("password");
  const AxRef element = focused_element(fixture);
  // Makes sure the focus really is on the password entry; otherwise the missing target below could
  // have another cause.
  ASSERT_EQ(element->role(), "AXSecureTextField");
  EXPECT_FALSE(freeze(fixture, element));
}

TEST_F(CaptureOnX11, TheWindowImageHasTheWindowSizeAndScalesToTheSizeAskedFor) {
  const pid_t fixture = session.start_fixture("entry", {"--lines"});
  const AxRef element = focused_element(fixture);
  auto target = freeze(fixture, element);
  ASSERT_TRUE(target && target->window_bounds);
  // The frame and window number are copied out because the capture takes the target, and both are
  // needed afterwards.
  const Frame frame = *target->window_bounds;
  const std::uint32_t number = target->window_id;
  const json::Value captured = capture(std::move(target), {false, false, false, true});
  ASSERT_TRUE(captured.contains("imageJpeg"));
  const auto image = decode_jpeg(unbase64(captured["imageJpeg"].get<std::string>()));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, static_cast<int>(frame.width));  // under 1600 on its longer side: not scaled
  EXPECT_EQ(image->height, static_cast<int>(frame.height));

  // Asks the capture desktop directly, without the JPEG step. The integer division is repeated in
  // the checks below, so an odd width such as 801 is asked for and expected as 400.
  const auto half = capture_desktop->window_image(number, static_cast<int>(frame.width) / 2,
                                                  static_cast<int>(frame.height) / 2, 700ms);
  ASSERT_TRUE(half);
  EXPECT_EQ(half->width, static_cast<int>(frame.width) / 2);
  EXPECT_EQ(half->height, static_cast<int>(frame.height) / 2);
  // Three bytes per pixel with no padding at the end of a row.
  EXPECT_EQ(half->rgb.size(), static_cast<std::size_t>(half->width) * half->height * 3);

  // A capture still running when the server goes away finds nothing; the process lives on.
  session.end_display();
  EXPECT_TRUE(eventually([&] { return !capture_desktop->window_image(number, 10, 10, 700ms); }));
  EXPECT_TRUE(capture_desktop->windows_on_screen().empty());
}

TEST_F(CaptureOnX11, ScreenTextReadsTheEnglishAndTheChineseLineWithAWarmRecogniser) {
  if (screen_text->languages().empty()) GTEST_SKIP() << "tesseract or its English data are not installed";
  const pid_t fixture = session.start_fixture("entry", {"--lines"});
  const AxRef element = focused_element(fixture);
  auto target = freeze(fixture, element);
  ASSERT_TRUE(target && target->window_id != 0);
  EXPECT_TRUE(eventually([&] { return screen_text->child() != 0; })) << "the freeze started the recogniser";
  // Kept to compare after the second capture, where the same pid shows that no new child was
  // started.
  const pid_t child = screen_text->child();
  const json::Value first = capture(std::move(target), {false, false, true, false});
  const std::string ocr = first.value("screenOcr", "");
  EXPECT_NE(ocr.find("Kestrel orbital harbour"), std::string::npos) << ocr;
  // By this point the English line has been checked, so a machine without the Chinese data still
  // tests that part before skipping the rest.
  if (screen_text->languages().find("chi_sim") == std::string::npos) {
    GTEST_SKIP() << "no Simplified Chinese data for tesseract";
  }
  EXPECT_NE(ocr.find("北极星项目启动"), std::string::npos) << "without spaces between the characters: " << ocr;

  // The caret blinks between the two images, so only the two lines are compared.
  const json::Value second = capture(freeze(fixture, element), {false, false, true, false});
  // Searching for both lines joined by one newline also checks their order and that nothing was
  // read between them.
  EXPECT_NE(second.value("screenOcr", "").find("Kestrel orbital harbour\n北极星项目启动"), std::string::npos);
  EXPECT_EQ(screen_text->child(), child) << "the same child, kept warm";
}

TEST_F(CaptureOnX11, ACancelledRecognitionEndsTheChildAndTheNextOneStartsAnother) {
  if (screen_text->languages().empty()) GTEST_SKIP() << "tesseract or its English data are not installed";
  const pid_t fixture = session.start_fixture("entry", {"--lines"});
  const AxRef element = focused_element(fixture);
  const auto target = freeze(fixture, element);
  ASSERT_TRUE(target && target->window_bounds);
  // The image is taken here and handed to the recogniser directly, so that the test can supply its
  // own cancel callback, which the capture helper does not allow.
  const auto image = capture_desktop->window_image(target->window_id, static_cast<int>(target->window_bounds->width),
                                                   static_cast<int>(target->window_bounds->height), 700ms);
  ASSERT_TRUE(image);
  ASSERT_TRUE(eventually([&] { return screen_text->child() != 0; })) << "the freeze started the recogniser";
  const pid_t child = screen_text->child();
  // The child is still loading its models: the cancel comes long before any answer.
  std::atomic<int> asked{0};
  const auto started = std::chrono::steady_clock::now();
  // The callback answers false three times and true from the fourth time on, so the recognition
  // has begun waiting before it is told to stop.
  const auto lines = screen_text->recognize(*image, [&] { return ++asked > 3; });
  EXPECT_FALSE(lines);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(screen_text->child(), 0);
  EXPECT_TRUE(gone(child)) << "killed and reaped";

  // With a callback that never cancels, the same image must now be read to the end, by a child
  // with a different pid.
  const auto again = screen_text->recognize(*image, [] { return false; });
  ASSERT_TRUE(again);
  EXPECT_NE(screen_text->child(), 0);
  EXPECT_NE(screen_text->child(), child);
}

TEST_F(CaptureOnX11, StartUpChoosesTheX11CaptureDesktopWithTheX11Desktop) {
  const auto platform = Platform::open(PlatformOptions::from_environment());
  ASSERT_TRUE(platform->desktop());
  // The earlier platform is kept and put back at the end of the test. The checks in between are
  // EXPECTs, which carry on after a failure, so a failed one does not skip the restore.
  const auto previous = install_platform(platform);
  const auto chosen = platform->capture();
  EXPECT_TRUE(chosen);
  EXPECT_TRUE(qv_preflight_screen_recording());
  const pid_t fixture = session.start_fixture("entry");
  EXPECT_TRUE(eventually([&] {
    // With no capture desktop the predicate just stays false, so the test reports a failure
    // instead of dereferencing null.
    const auto front = chosen ? chosen->frontmost_process() : std::nullopt;
    return front && front->pid == fixture;
  })) << "the frontmost application through the X11 desktop";
  install_platform(previous);
}

// The capture as the session runs it, through the native interface on the installed capture desktop.
TEST_F(CaptureOnX11, ASessionsCaptureCollectsTheContextAndDroppingItDuringRecognitionEndsTheChild) {
  if (screen_text->languages().empty()) GTEST_SKIP() << "tesseract or its English data are not installed";
  const pid_t fixture = session.start_fixture("entry", {"--lines"});
  const AxRef element = focused_element(fixture);
  // Built over the test's own capture desktop, which holds its screen_text, so the child watched
  // below is the one that serves these captures.
  const ScopedPlatform installed(parts_over(desktop, capture_desktop));
  const settings::DictationSettings settings;  // application, selected text and screen text
  const reference_context::CaptureTarget target{fixture, id_of(element)};
  const reference_context::Permissions permissions{true, qv_preflight_screen_recording()};
  ASSERT_TRUE(permissions.screen_recording) << "X11 asks no screen-capture permission";

  // Declared before both tasks, so it outlives them when the test ends.
  runtime::Runtime runtime(runtime::RuntimeLimits{.worker_threads = 1});
  auto task = reference_context::CaptureTask::start(runtime.executor(), settings, target, permissions);
  ASSERT_TRUE(task);
  const reference_context::Captured captured = fakes::run_sync(task->finish({20s}));
  EXPECT_EQ(captured.before, "a\U0001F600b");
  EXPECT_EQ(captured.after, "c");
  EXPECT_NE(captured.application.find("line one"), std::string::npos);
  EXPECT_NE(captured.screen_ocr.find("Kestrel orbital harbour"), std::string::npos) << captured.screen_ocr;
  EXPECT_FALSE(captured.image_jpeg);
  // The first capture leaves its child running; this is the process the dropped capture must end.
  const pid_t child = screen_text->child();
  ASSERT_NE(child, 0);

  auto dropped = reference_context::CaptureTask::start(runtime.executor(), settings, target, permissions);
  ASSERT_TRUE(dropped);
  // A file whose name starts with "page-" in the screen text folder is the sign that a recognition
  // is under way. The error code keeps a folder that cannot be opened from throwing; it then
  // counts as not reading yet.
  const auto reading = [&] {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(screen_text->folder(), error))
      if (entry.path().filename().string().rfind("page-", 0) == 0) return true;
    return false;
  };
  // Dropping the task before this point could end it ahead of the recognition, and the test would
  // then show nothing about the child.
  ASSERT_TRUE(eventually(reading, 20s)) << "the capture reached the recognition";
  // Destroying the unfinished task is the whole cancellation; finish is never called on it.
  dropped.reset();
  EXPECT_TRUE(eventually([&] { return gone(child); })) << "the recognition's child is killed and reaped";
}

}  // namespace
}  // namespace quorvel::native
