/*
 * Checks which sources a context capture may use, how the native JSON answer becomes a record, and
 * how a running capture is awaited or cancelled. Settings and permissions are first reduced to a
 * set of sources, or to none, in which case no task starts. A started task runs on the runtime's
 * executor against a simulated desktop, and finish() gives its record, or an empty one if the wait
 * ends first. Task and record share one atomic flag, through which either side can see a
 * cancellation.
 */
#include "src/reference_context/capture_task.hpp"

#include <gtest/gtest.h>

#include "native/context/capture_desktop.hpp"
#include "native/desktop/sim_capture_desktop.hpp"
#include "src/runtime/runtime.hpp"
#include "tests/fakes/run_sync.hpp"
#include "tests/support/scoped_desktop.hpp"

namespace quorvel::reference_context {
namespace {

using namespace std::chrono_literals;

constexpr std::int32_t kPid = 42;
// The first flag is accessibility, the second screen recording.
const Permissions kAll{true, true};

struct SourcesCase {
  std::string_view name;
  std::function<void(settings::DictationSettings&)> change;
  Permissions permissions;
  // Empty means that no capture takes place at all, which is the answer even when the settings
  // allow it but no permission is left.
  std::optional<ContextSources> expected;
};

TEST(CaptureSources, SettingsAndPermissionsDecide) {
  // Of the four source flags, the first two depend on accessibility and the last two on screen
  // recording. Without accessibility and with the image switched on, the result is false, false,
  // true, true.
  const SourcesCase cases[] = {
      {"defaults", [](auto&) {}, kAll, ContextSources{true, true, true, false}},
      {"text model disabled", [](auto& s) { s.text_model = "disabled"; }, kAll, std::nullopt},
      {"context off", [](auto& s) { s.context_awareness_enabled = false; }, kAll, std::nullopt},
      {"migration not done", [](auto& s) { s.context_migration_version = 0; }, kAll, std::nullopt},
      {"migration failed", [](auto& s) { s.context_migration_error = "X"; }, kAll, std::nullopt},
      {"no screen recording", [](auto&) {}, Permissions{true, false}, ContextSources{true, true, false, false}},
      {"no accessibility", [](auto& s) { s.context_sources.screen_image = true; }, Permissions{false, true},
       ContextSources{false, false, true, true}},
      {"nothing allowed", [](auto&) {}, Permissions{false, false}, std::nullopt},
  };
  for (const auto& c : cases) {
    settings::DictationSettings s;
    c.change(s);
    EXPECT_EQ(effective_sources(s, c.permissions), c.expected) << c.name;
  }
}

TEST(CaptureSources, NativeAnswerIsReadStrictlyAndClearedBySources) {
  const ContextSources all{true, true, true, true};
  // The unknown key x is ignored and does not spoil the answer.
  const Captured read = read_native_capture(
      R"({"selectedText":"s","before":"b","after":"a","application":"p","screenOcr":"o","imageJpeg":"j","x":1})", all);
  // Each field holds a letter of its own, so a value stored in the wrong field would change the
  // joined text.
  EXPECT_EQ(read.selected_text + read.before + read.after + read.application + read.screen_ocr, "sbapo");
  EXPECT_EQ(read.image_jpeg, "j");
  EXPECT_EQ(read.sources, all);

  // The answer carries more than was asked for; what the sources do not allow is cleared after
  // parsing.
  const Captured limited = read_native_capture(R"({"selectedText":"s","before":"b","imageJpeg":"j"})",
                                               ContextSources{false, true, false, false});
  EXPECT_EQ(limited.before, "");
  EXPECT_EQ(limited.selected_text, "s");
  EXPECT_FALSE(limited.image_jpeg);

  // The last text is well-formed JSON of about 2.25 million characters, refused for its length. A
  // bad answer gives an empty record that still names its sources and throws nothing.
  for (const std::string& bad : {std::string("not json"), std::string(R"({"before":1})"), std::string("[]"),
                                 R"({"before":")" + std::string(2'250'000, 'b') + "\"}"}) {
    const Captured empty = read_native_capture(bad, all);
    EXPECT_FALSE(empty.holds_context());
    EXPECT_EQ(empty.sources, all);
  }
}

class CaptureTaskRun : public ::testing::Test {
 protected:
  CaptureTaskRun() {
    desktop->add_process({kPid, 1, false});
    // The window comes first because the text element names it as its parent; its list of children
    // is filled in afterwards, once the element's id is known.
    const auto window = desktop->add_element(
        {kPid, "AXWindow", "", std::nullopt, std::nullopt, std::nullopt, 0, native::Frame{0, 0, 640, 480}, {}, {}});
    // The selection starts at 4 and is 3 long, so "abc " lies before it and nothing after it.
    focused =
        desktop->add_element({kPid, "AXTextArea", "", "abc def", "def", native::TextRange{4, 3}, window, {}, {}, {}});
    desktop->update_element(window, [&](native::SimCaptureElement& e) { e.children = {focused}; });
    desktop->set_windows({{kPid, 0, native::Frame{0, 0, 640, 480}, 5}});
    desktop->set_recognizer([](const native::WindowImage&) { return std::vector<std::string>{"on screen"}; });
    platform.emplace(native::parts_over(nullptr, desktop));
  }

  // Reads the settings at the time of the call, so a test has to change them beforehand.
  std::optional<CaptureTask> start() {
    return CaptureTask::start(runtime.executor(), settings, CaptureTarget{kPid, focused}, kAll);
  }

  // Declared first and so destroyed last; a task is local to its test and gone before its
  // executor.
  runtime::Runtime runtime{runtime::RuntimeLimits{.worker_threads = 1}};
  std::shared_ptr<native::SimCaptureDesktop> desktop = std::make_shared<native::SimCaptureDesktop>();
  std::optional<native::ScopedPlatform> platform;
  settings::DictationSettings settings;
  native::ElementId focused = 0;
};

TEST_F(CaptureTaskRun, FinishGivesTheRecordWithTheFlagAttached) {
  auto task = start();
  ASSERT_TRUE(task);
  const Captured captured = fakes::run_sync(task->finish(CaptureWait{20s}));
  EXPECT_EQ(captured.before, "abc ");
  EXPECT_EQ(captured.selected_text, "def");
  EXPECT_EQ(captured.application, "abc def\n");
  EXPECT_EQ(captured.screen_ocr, "on screen\n");
  EXPECT_FALSE(captured.image_jpeg);  // off by default
  EXPECT_EQ(captured.sources, (ContextSources{true, true, true, false}));
  ASSERT_TRUE(captured.cancelled);
  // Compares the pointers: the record must carry the task's own flag, or a later cancellation
  // would not reach it.
  EXPECT_EQ(captured.cancelled, task->cancelled());
  EXPECT_FALSE(captured.is_cancelled());
  EXPECT_TRUE(task->finished());
}

TEST_F(CaptureTaskRun, NoTaskWithoutAFocusedElementOrAFrozenTarget) {
  EXPECT_FALSE(CaptureTask::start(runtime.executor(), settings, std::nullopt, kAll));
  EXPECT_FALSE(CaptureTask::start(runtime.executor(), settings, CaptureTarget{kPid, 0}, kAll));
  // The process id must fit too: 43 is not on the desktop, and the element belongs to 42.
  EXPECT_FALSE(CaptureTask::start(runtime.executor(), settings, CaptureTarget{kPid + 1, focused}, kAll));
  // Kept for last, since the change stays in the fixture and would stop the other calls for the
  // wrong reason.
  settings.context_awareness_enabled = false;
  EXPECT_FALSE(start());
}

TEST_F(CaptureTaskRun, ALateCaptureIsGivenUpAndCancelled) {
  desktop->set_shareable_latency(400ms);  // the screen query is slow, but within its own wait
  auto task = start();
  ASSERT_TRUE(task);
  // The wait of 50 ms ends long before the 400 ms query, so the record comes back without sources,
  // unlike one from an unreadable answer.
  const Captured captured = fakes::run_sync(task->finish(CaptureWait{50ms}));
  EXPECT_FALSE(captured.holds_context());
  EXPECT_FALSE(captured.sources);
  EXPECT_FALSE(captured.cancelled);  // an empty record cancels no request
  EXPECT_TRUE(task->cancelled()->load());
}

TEST_F(CaptureTaskRun, RaisingTheFlagEndsTheWaitAtTheNextCheck) {
  desktop->set_shareable_latency(400ms);
  auto task = start();
  ASSERT_TRUE(task);
  // Raised before finish() is called, so the wait has to look at the flag and not just at its
  // deadline.
  task->cancelled()->store(true);
  const auto started = std::chrono::steady_clock::now();
  const Captured captured = fakes::run_sync(task->finish(CaptureWait{20s}));
  // Far below the 20 s wait, yet with ample room above the 400 ms query on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_FALSE(captured.holds_context());
}

TEST_F(CaptureTaskRun, DroppingTheTaskCancelsTheCapture) {
  desktop->set_shareable_latency(100ms);
  std::shared_ptr<std::atomic<bool>> flag;
  {
    auto task = start();
    ASSERT_TRUE(task);
    // This copy keeps the flag alive after the task is gone, so it can still be read.
    flag = task->cancelled();
  }
  EXPECT_TRUE(flag->load());
}

}  // namespace
}  // namespace quorvel::reference_context
