/*
 * Drives keyboard events through a simulated desktop and the installed InputRouter, then looks at
 * what reached the editor and what the recording core was asked to do. The InputPath fixture
 * builds that chain and takes it down in order; its tests either send tap events, which are
 * handled partly on other threads and need settle or wait_for, or call the router directly. The
 * router, the published snapshot and the input epoch are process-wide, so they are reset around
 * the tests. The last groups check the published values, the text instructions and the ownership
 * of target handles without the fixture.
 */
#include "src/shortcuts/input_router.hpp"

#include <gtest/gtest.h>

#include <list>
#include <thread>

#include "native/input/native_input.hpp"
#include "native/qv.h"
#include "src/shortcuts/published_input.hpp"
#include "tests/support/job_threads.hpp"
#include "tests/support/recording_session_core.hpp"
#include "tests/support/scoped_desktop.hpp"

namespace quorvel::shortcuts {
namespace {

using namespace std::chrono_literals;
using native::SimApplication;
using native::SimElement;
using native::TapEvent;
using native::TapEventType;
using native::TapVerdict;
using native::event_flag::kLeftControl;
using native::event_flag::kLeftOption;
using native::event_flag::kSecondaryFn;
using testing::RecordingSessionCore;

constexpr std::int32_t kEditor = 42;
constexpr std::uint16_t kKeyA = 0;

// The flags describe the state after the event, so the press carries the fn bit and the release
// carries none.
TapEvent fn_down() { return {TapEventType::FlagsChanged, native::vk::kFn, kSecondaryFn}; }
TapEvent fn_up() { return {TapEventType::FlagsChanged, native::vk::kFn, 0}; }
TapEvent key_down(std::uint16_t code, std::uint64_t flags = 0) { return {TapEventType::KeyDown, code, flags}; }
TapEvent key_up(std::uint16_t code, std::uint64_t flags = 0) { return {TapEventType::KeyUp, code, flags}; }
TapEvent flags(std::uint16_t code, std::uint64_t flags) { return {TapEventType::FlagsChanged, code, flags}; }
// An event the router posts itself carries this marker in user_data. Expected lists use it to tell
// a press that was given back from one that simply passed through.
TapEvent marked(TapEvent event) {
  event.user_data = native::kOwnEventMarker;
  return event;
}

// Sets up one editor with a focused text field, a core and an installed router for each test.
// Tests that send tap events must call start_tap first; the others reach the router without a tap.
class InputPath : public ::testing::Test {
 public:
  // The same hold time goes to the core and to the router, so both sides agree on when a press
  // becomes a hold.
  explicit InputPath(std::chrono::milliseconds hold = 20ms) : core(hold) {
    // These values outlive a fixture, so an earlier test could otherwise leave a stage, a task or
    // a newer epoch behind.
    publish_snapshot(0, 0, false);
    publish_input_epoch(0);
    desktop->set_accessibility_trusted(true);
    desktop->set_frontmost(SimApplication::named(kEditor, "org.example.editor"));
    // The window comes first because the text field names it as its parent. The field has its
    // caret at position 3 with nothing selected, which is the range later tests expect in a
    // captured target.
    const int window = desktop->add_element(SimElement::of(kEditor, "AXWindow"));
    field = desktop->add_element(SimElement::of(kEditor, "AXTextField", native::TextRange{3, 0}, window));
    desktop->set_application_focus(kEditor, field, window);
    router = std::make_shared<InputRouter>(
        InputRoutes{shortcut_mutex, manager, core, local_data_lock, update_installing,
                    [this] { return file_task_busy.load(); }, [this](std::function<void()> job) { threads.run(job); },
                    [this](const json::Ordered& payload) { capture_changes.push_back(json::write(payload)); }},
        RouterDurations{hold});
    install_input_router(router);
  }

  ~InputPath() override {
    // The order matters: pending work finishes first, then the router is uninstalled, then the
    // recorded starts are taken and destroyed. Starts own target handles, so counting live handles
    // before that would report handles that still have an owner.
    settle();
    install_input_router(nullptr);
    core.take_starts();
    EXPECT_EQ(desktop->live_handles(), 0) << "every target handle was released once";
  }

  // The tap-running bit has the value 2, so the masked answer is either 2 or 0.
  void start_tap() { ASSERT_EQ(qv_check_input_monitoring(true) & QV_INPUT_MONITORING_TAP_RUNNING, 2u); }
  void settle() {
    // Native input is drained on both sides of the router's own settling, so native work that the
    // router causes while it settles is also finished on return.
    native::native_input()->drain();
    router->settle();
    native::native_input()->drain();
  }
  std::vector<TapVerdict> send(const std::vector<TapEvent>& events) {
    std::vector<TapVerdict> verdicts;
    // Verdicts keep the order of the events, one for each, so a test can compare the whole
    // sequence at once.
    for (const auto& event : events) verdicts.push_back(desktop->send(event));
    return verdicts;
  }
  // Polls the condition on the test thread about once a millisecond and returns as soon as it
  // holds. The 20 seconds only bound a failing run; a caller asserts the result, because going on
  // after a timeout would read values that never arrived.
  bool wait_for(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  native::ScopedSimDesktop desktop;
  RecordingSessionCore core;
  Mutex shortcut_mutex;
  shortcuts::ShortcutManager manager;
  storage::LocalDataLock local_data_lock;
  std::atomic<bool> update_installing{false};
  std::atomic<bool> file_task_busy{false};
  // One JSON text for each payload the router reports, in the order of the calls.
  std::vector<std::string> capture_changes;
  quorvel::testing::JobThreads threads;
  // Declared after the members its callbacks reach through this, so the fixture gives up its
  // reference before those members are destroyed.
  std::shared_ptr<InputRouter> router;
  // Id of the text field, kept to prove that a captured target refers to this very element.
  int field = 0;
};

// Uses the default 20 ms hold, so a test that wants a recording waits only briefly.
class ShortHold : public InputPath {};

class LongHold : public InputPath {
 protected:
  // At 200 ms a short series of events sent without a pause ends well before the hold does, which
  // the tap tests depend on.
  LongHold() : InputPath(200ms) {}
};

TEST_F(LongHold, TapShorterThanTheHoldIsGivenBackAndStartsNothing) {
  start_tap();
  // The tap is dropped at first because nobody knows yet whether it will become a hold. Once the
  // release settles that question, both events are posted again with the marker, so the editor
  // still gets its fn tap.
  EXPECT_EQ(send({fn_down(), fn_up()}), (std::vector<TapVerdict>{TapVerdict::Drop, TapVerdict::Drop}));
  settle();
  EXPECT_EQ(desktop->delivered(kEditor), (std::vector<TapEvent>{marked(fn_down()), marked(fn_up())}));
  // The press arms the core once. The release comes before the hold ends, so the later request to
  // start is refused and no session begins.
  EXPECT_EQ(core.arms(), 1);
  EXPECT_EQ(core.starts(), 0u);
  EXPECT_EQ(core.refused(), 1) << "the hold thread asked and the released arm refused";
  EXPECT_EQ(core.phase(), RecordingSessionCore::kIdle);
}

TEST_F(ShortHold, HoldStartsOneSessionAndItsReleaseFinalizesIt) {
  start_tap();
  EXPECT_EQ(desktop->send(fn_down()), TapVerdict::Drop);
  // The release must wait for the start. Sent earlier, it would end the press as a tap and there
  // would be no session to finalize.
  ASSERT_TRUE(wait_for([&] { return core.starts() == 1; }));
  EXPECT_EQ(desktop->send(fn_up()), TapVerdict::Drop);
  ASSERT_TRUE(wait_for([&] { return core.finalized().size() == 1; }));
  settle();
  EXPECT_TRUE(desktop->delivered(kEditor).empty()) << "a committed hold gives nothing back";
  // Taking the starts moves the target into this test, where it stays alive for the checks below
  // and is released at the end of the scope.
  auto starts = core.take_starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(starts[0].from_hold);
  EXPECT_EQ(core.finalized(), std::vector<std::uint64_t>{starts[0].session_id});
  const insertion::OwnedTarget& target = starts[0].target;
  EXPECT_EQ(target.pid(), kEditor);
  EXPECT_EQ(target.positioned(), insertion::OwnedTarget::kPositioned);
  EXPECT_EQ(target.location(), 3);
  EXPECT_EQ(target.length(), 0);
  // Compares element ids and not pointers, since the target holds its own handle to the field.
  EXPECT_EQ(desktop->element_id(static_cast<native::AxElement*>(target.element())), field);
}

TEST_F(LongHold, AnotherKeyDuringThePressRepostsTheSavedPressFirstAndDropsTheArm) {
  start_tap();
  // The fn press is held back until A arrives, which shows it is part of a combination. The saved
  // press then goes out ahead of A, so the editor sees the keys in the order they were typed. From
  // there on events pass unmarked, including the fn release, because its press has already been
  // delivered.
  EXPECT_EQ(send({fn_down(), key_down(kKeyA, 0), key_up(kKeyA), fn_up()}),
            (std::vector<TapVerdict>{TapVerdict::Drop, TapVerdict::Pass, TapVerdict::Pass, TapVerdict::Pass}));
  settle();
  EXPECT_EQ(desktop->delivered(kEditor),
            (std::vector<TapEvent>{marked(fn_down()), key_down(kKeyA), key_up(kKeyA), fn_up()}));
  EXPECT_EQ(core.starts(), 0u);
  EXPECT_EQ(core.phase(), RecordingSessionCore::kIdle);
}

TEST_F(ShortHold, EscapeIsTakenOnlyWhileRecording) {
  start_tap();
  // Escape is sent before, during and after a recording. Only the middle one is dropped; the other
  // two must reach the application, which would otherwise lose its Escape key.
  EXPECT_EQ(desktop->send(key_down(native::vk::kEscape)), TapVerdict::Pass);
  desktop->send(fn_down());
  ASSERT_TRUE(wait_for([&] { return core.starts() == 1; }));
  EXPECT_EQ(desktop->send(key_down(native::vk::kEscape)), TapVerdict::Drop);
  ASSERT_TRUE(wait_for([&] { return core.cancels().size() == 1; }));
  // The cancel names session 1 and carries true, unlike a cancel caused by a screen lock, which
  // names no session and carries false.
  EXPECT_EQ(core.cancels()[0], std::make_pair(std::optional<std::uint64_t>(1), true));
  EXPECT_EQ(desktop->send(key_down(native::vk::kEscape)), TapVerdict::Pass) << "the recording is gone";
  desktop->send(fn_up());
}

TEST_F(ShortHold, EventsOfAStaleInputEpochAreDropped) {
  start_tap();
  // The core moves to epoch 1 while the published epoch is still 0, so the press is sent under the
  // old number and does not arm.
  core.set_input_epoch(1);
  send({fn_down()});
  settle();
  EXPECT_EQ(core.arms(), 0);
  publish_input_epoch(1);
  // Now both sides are at epoch 1. The release ends the press that was dropped, which makes the
  // next fn_down a fresh press.
  send({fn_up(), fn_down()});
  ASSERT_TRUE(wait_for([&] { return core.starts() == 1; })) << "events of the current epoch go through";
  send({fn_up()});
}

TEST_F(ShortHold, FallbackHotKeyTogglesWithTheTargetOfThePress) {
  ASSERT_TRUE(qv_start_fallback_hotkey());
  // No tap is running here. The first hot key release starts a session and the second finalizes
  // it, so the wait in between keeps the second from arriving before there is something to finish.
  ASSERT_TRUE(desktop->release_hot_key());
  ASSERT_TRUE(wait_for([&] { return core.starts() == 1; }));
  ASSERT_TRUE(desktop->release_hot_key());
  ASSERT_TRUE(wait_for([&] { return core.finalized().size() == 1; }));
  auto starts = core.take_starts();
  EXPECT_FALSE(starts[0].from_hold) << "no hold delay, no arm";
  EXPECT_EQ(starts[0].target.pid(), kEditor);
  EXPECT_EQ(starts[0].target.location(), 3);
}

TEST_F(ShortHold, SleepOrLockCancelsTheRecording) {
  qv_start_lifecycle_monitor();
  // The direct call does its work on the test thread, so the start can be checked at once. The
  // lock notice below is handled elsewhere and has to be waited for.
  router->fn_event(QV_INPUT_FALLBACK_HOTKEY, std::nullopt, 0, 0, kNoOnboardingStage);
  ASSERT_EQ(core.starts(), 1u);
  desktop->notify(native::WorkspaceNotice::ScreenLocked);
  ASSERT_TRUE(wait_for([&] { return core.cancels().size() == 1; }));
  EXPECT_EQ(core.cancels()[0], std::make_pair(std::optional<std::uint64_t>(), false));
  // A lock leaves the core in the failed phase instead of idle, so the interruption stays visible.
  EXPECT_EQ(core.phase(), RecordingSessionCore::kFailed);
}

TEST_F(ShortHold, MicrophoneAnswerRefreshesTheSnapshot) {
  qv_request_microphone();
  ASSERT_TRUE(desktop->answer_microphone(false));
  ASSERT_TRUE(wait_for([&] { return core.refreshes() == 1; }));
}

// Each guard is put up alone, tried with one press and taken down again, so a failure points to
// that guard. The count is never reset: a press that slips through also fails the cases after it.
TEST_F(ShortHold, PressesThatDoNotArm) {
  struct Case {
    const char* name;
    std::function<void(InputPath&)> arrange;
    std::function<void(InputPath&)> undo;
  };
  // Lives outside the lambdas because the lock has to stay held after arrange returns, until undo
  // resets it.
  std::optional<std::unique_lock<storage::LocalDataLock>> clearing;
  const Case cases[] = {
      {"a file task runs", [](InputPath& t) { t.file_task_busy = true; },
       [](InputPath& t) { t.file_task_busy = false; }},
      {"an update installs", [](InputPath& t) { t.update_installing = true; },
       [](InputPath& t) { t.update_installing = false; }},
      {"local data is being cleared", [&](InputPath& t) { clearing.emplace(t.local_data_lock); },
       [&](InputPath&) { clearing.reset(); }},
      {"a shortcut capture is pending",
       [](InputPath& t) {
         // The mutex is held only inside the lambda. The press that follows finds a pending
         // capture but a free mutex.
         std::lock_guard lock(t.shortcut_mutex);
         (void)t.manager.start_capture("capture-1", shortcuts::ShortcutTarget::Dictation);
       },
       [](InputPath& t) {
         std::lock_guard lock(t.shortcut_mutex);
         t.manager.cancel_capture("capture-1");
       }},
  };
  for (const auto& c : cases) {
    c.arrange(*this);
    router->fn_event(QV_INPUT_FN_PRESSED, std::nullopt, 0, 0, kNoOnboardingStage);
    c.undo(*this);
    EXPECT_EQ(core.arms(), 0) << c.name;
  }
  // Without this last press the zeros above would prove nothing, since a fixture that can never
  // arm would pass too.
  router->fn_event(QV_INPUT_FN_PRESSED, std::nullopt, 0, 0, kNoOnboardingStage);
  EXPECT_EQ(core.arms(), 1) << "with every guard lifted the press arms";
}

// Kinds this interface does not have (and a release that nothing armed) do nothing, and a target
// they carry is released.
TEST_F(ShortHold, KindsOutsideTheInterfaceAreDroppedWithTheirTargets) {
  for (const std::uint32_t kind : {0u, 3u, 7u, 99u, 0xFFFF'FFFFu}) {
    std::int32_t pid = 0;
    std::uint8_t secure = 0;
    std::int64_t location = -1;
    std::int64_t length = -1;
    void* window = nullptr;
    std::uint64_t epoch = 0;
    // The capture hands out two handles, one for the element and one for the window, and the
    // caller owns both.
    void* element = qv_capture_recording_target(&pid, &secure, &location, &length, &window, &epoch);
    ASSERT_NE(element, nullptr);
    ASSERT_NE(window, nullptr);
    // Ownership of both handles passes with this call, so the test does not release them itself.
    // An ignored kind must still give them back, or the live count below stays above zero.
    quorvel_fn_event_target(kind, pid, element, window, epoch, secure, location, length, 0, 0, 0);
    // The same kind is sent once more through the entry point that carries no target, which must
    // ignore it as well.
    quorvel_fn_event(kind, 0, 0, 0);
    settle();
    EXPECT_EQ(desktop->live_handles(), 0) << kind;
  }
  EXPECT_EQ(core.arms(), 0);
  EXPECT_EQ(core.starts(), 0u);
  EXPECT_TRUE(core.finalized().empty());
  EXPECT_TRUE(core.cancels().empty());
}

TEST_F(ShortHold, PressWhileAResultWaitsShowsItAgainInsteadOfArming) {
  core.set_pending_notice(true);
  // Both ways of starting are tried while a result is waiting. Each brings the result back, hence
  // 2, and neither arms nor starts a recording.
  router->fn_event(QV_INPUT_FN_PRESSED, std::nullopt, 0, 0, kNoOnboardingStage);
  router->fn_event(QV_INPUT_FALLBACK_HOTKEY, std::nullopt, 0, 0, kNoOnboardingStage);
  EXPECT_EQ(core.restored(), 2);
  EXPECT_EQ(core.arms(), 0);
  EXPECT_EQ(core.starts(), 0u);
}

TEST_F(ShortHold, OnboardingInputModeHandsEventsToTheGuide) {
  start_tap();
  core.set_guide(OnboardingGuide{7, 1});
  {
    // The emission runs with the core's mutex held, and the block ends before the fn events are
    // sent, so they find the guide already in place and the mutex free.
    std::lock_guard lock(core.mutex());
    core.emit_locked();
  }
  send({fn_down(), fn_up()});
  ASSERT_TRUE(wait_for([&] { return core.guided().size() == 2; }));
  const auto guided = core.guided();
  EXPECT_EQ(guided[0].kind, 1u);
  // The press carries the stage code that was published when it happened. The release carries the
  // no-stage value, so the guide must not expect a stage there.
  EXPECT_EQ(guided[0].stage_code, 0) << "the stage code of a press";
  EXPECT_EQ(guided[1].kind, 0u);
  EXPECT_EQ(guided[1].stage_code, kNoOnboardingStage);
  EXPECT_EQ(core.arms(), 0);
}

TEST_F(ShortHold, TapStartsOnlyWhileNoSessionRuns) {
  router->fn_event(QV_INPUT_FALLBACK_HOTKEY, std::nullopt, 0, 0, kNoOnboardingStage);
  ASSERT_EQ(core.starts(), 1u);
  const std::uint32_t during = qv_check_input_monitoring(true);
  // With a session running the check does not try to start the tap at all, so it reports neither a
  // running tap nor a failed start.
  EXPECT_EQ(during & (QV_INPUT_MONITORING_TAP_RUNNING | QV_INPUT_MONITORING_START_FAILED), 0u);
  EXPECT_FALSE(desktop->tap_created());
  {
    // This thread holds the core's mutex while another one asks. The check has to answer that the
    // tap is not running instead of waiting for the mutex, because join would then never return.
    std::lock_guard busy(core.mutex());
    std::thread other([&] { EXPECT_EQ(qv_check_input_monitoring(true) & QV_INPUT_MONITORING_TAP_RUNNING, 0u); });
    other.join();
  }
  // The second hot key event ends the session, and the same check now starts the tap.
  router->fn_event(QV_INPUT_FALLBACK_HOTKEY, std::nullopt, 0, 0, kNoOnboardingStage);
  EXPECT_EQ(qv_check_input_monitoring(true) & QV_INPUT_MONITORING_TAP_RUNNING, 2u);
}

TEST_F(ShortHold, CheckWithoutARouterNeverStartsTheTap) {
  // With no router installed the entry points answer with 0 or false, so Escape and Option+Space
  // stay with the application.
  install_input_router(nullptr);
  EXPECT_EQ(qv_check_input_monitoring(true) & QV_INPUT_MONITORING_TAP_RUNNING, 0u);
  EXPECT_FALSE(quorvel_recording_escape());
  EXPECT_FALSE(quorvel_shortcut_event(49, true, 0x04, false));
  // Put back so that teardown finds the fixture in its usual state.
  install_input_router(router);
}

// ---- shortcuts ------------------------------------------------------------------------------------------

TEST_F(ShortHold, OptionSpaceSwallowsSpaceAndStartsADictationAtOnce) {
  start_tap();
  // Two flags are set for one key: the one for the left Option key and the one for Option on
  // either side.
  const auto option = kLeftOption | native::event_flag::kOption;
  // Only the two Space events are dropped. The Option press and release pass, so the application
  // never sees Option as stuck.
  EXPECT_EQ(send({flags(native::vk::kLeftOption, option), key_down(49, option), key_up(49, option),
                  flags(native::vk::kLeftOption, 0)}),
            (std::vector<TapVerdict>{TapVerdict::Pass, TapVerdict::Drop, TapVerdict::Drop, TapVerdict::Pass}));
  ASSERT_TRUE(wait_for([&] { return core.starts() == 1; }));
  auto starts = core.take_starts();
  EXPECT_FALSE(starts[0].from_hold);
  EXPECT_EQ(starts[0].mode, StartMode::Dictation);
  EXPECT_EQ(starts[0].target.pid(), kEditor);
  EXPECT_EQ(desktop->delivered(kEditor).size(), 2u) << "the Option events reach the application";
}

TEST_F(ShortHold, AssistantChordStartsAndThenFinishesTheAssistant) {
  start_tap();
  const auto both = kLeftControl | kLeftOption;
  // The chord ends with both modifiers released, so it can be sent again as a new chord without a
  // leftover key.
  const std::vector<TapEvent> chord{flags(native::vk::kLeftControl, kLeftControl),
                                    flags(native::vk::kLeftOption, both),
                                    key_down(49, both),
                                    key_up(49, both),
                                    flags(native::vk::kLeftOption, kLeftControl),
                                    flags(native::vk::kLeftControl, 0)};
  send(chord);
  ASSERT_TRUE(wait_for([&] { return core.starts() == 1; }));
  // Sent only after the start has been seen, so this chord meets a running session and finishes
  // it.
  send(chord);
  ASSERT_TRUE(wait_for([&] { return core.finalized().size() == 1; }));
  EXPECT_EQ(core.take_starts()[0].mode, StartMode::VoiceAssistant);
}

TEST_F(ShortHold, TextActionsRunOnTheSelectionWithTheirInstruction) {
  start_tap();
  const auto both = kLeftControl | kLeftOption;
  // Settling inside the helper means the error or the instruction is in place when it returns, and
  // the next chord does not overlap this one.
  const auto chord = [&](std::uint16_t key) {
    send({flags(native::vk::kLeftControl, kLeftControl), flags(native::vk::kLeftOption, both), key_down(key, both),
          key_up(key, both), flags(native::vk::kLeftOption, kLeftControl), flags(native::vk::kLeftControl, 0)});
    settle();
  };
  // A selection of white space counts as no text, while a missing selection counts as a failed
  // read, so the two give different errors. Neither adds an instruction: the list below holds just
  // the three later chords.
  core.set_selection(" \n\t");
  chord(18);
  EXPECT_EQ(core.error(), kTextTargetMissing) << "white space only";
  core.set_selection(std::nullopt);
  chord(18);
  EXPECT_EQ(core.error(), "SELECTION_READ_FAILED");
  core.set_selection("hello");
  core.set_translation_target("english");
  chord(18);
  chord(19);
  chord(20);
  // Key codes 18, 19 and 20 are polish, translate and rewrite. The polish text is built here with
  // an empty translation target although the core has english, which shows that this setting does
  // not affect it.
  EXPECT_EQ(core.instructions(),
            (std::vector<std::string>{text_action_instruction(shortcuts::ShortcutTarget::Polish, ""),
                                      "将选中文字翻译为英语。", "重写选中文字，保留事实与原意。"}));
  EXPECT_EQ(core.starts(), 0u);
}

TEST_F(ShortHold, CaptureChangesAreEmittedForEachPress) {
  start_tap();
  {
    // The mutex is released before the events are sent, as the router shares it.
    std::lock_guard lock(shortcut_mutex);
    (void)manager.start_capture("capture-7", shortcuts::ShortcutTarget::Polish);
  }
  // While a capture is pending all four events are dropped, modifiers included, but only the two
  // presses report a change. The first has no key yet; the second adds key code 0 and keeps the
  // modifier.
  EXPECT_EQ(send({flags(native::vk::kLeftControl, kLeftControl), key_down(kKeyA, kLeftControl),
                  key_up(kKeyA, kLeftControl), flags(native::vk::kLeftControl, 0)}),
            std::vector<TapVerdict>(4, TapVerdict::Drop));
  EXPECT_EQ(capture_changes,
            (std::vector<std::string>{
                R"({"sessionId":"capture-7","binding":{"target":"polish","keyCode":null,"modifiers":1}})",
                R"({"sessionId":"capture-7","binding":{"target":"polish","keyCode":0,"modifiers":1}})"}));
  std::lock_guard lock(shortcut_mutex);
  manager.cancel_capture("capture-7");
}

// ---- published values -----------------------------------------------------------------------------------

TEST(PublishedInput, EmissionsPublishStageTaskAndRecordingTask) {
  publish_snapshot(2, 9, true);
  // 0x12 is the stage 2 in the low bits plus 0x10, the bit set by the third argument.
  EXPECT_EQ(quorvel_input_kind(), 0x12u);
  EXPECT_EQ(quorvel_input_task(), 9u);
  EXPECT_EQ(published_recording_task(), 9u);
  // Task 9 is still published as the input task, but stage 3 is not a recording, so the recording
  // task falls back to 0.
  publish_snapshot(3, 9, false);
  EXPECT_EQ(quorvel_input_kind(), 3u);
  EXPECT_EQ(published_recording_task(), 0u) << "only a recording has a recording task";
  publish_input_epoch(4);
  EXPECT_EQ(quorvel_input_epoch(), 4u);
  // Back to the starting values, because the next test in this process reads the same ones.
  publish_input_epoch(0);
  publish_snapshot(0, 0, false);
}

TEST(PublishedInput, OnboardingStageCode) {
  // A code comes out only if bit 0x10 is set and the low four bits are at most 7. So 0x17 gives 7,
  // 0x18 gives 255, and 0x02 gives 255 because the bit is missing.
  const std::pair<std::uint32_t, std::uint8_t> cases[] = {
      {0x10, 0}, {0x12, 2}, {0x17, 7}, {0x18, 255}, {0x1F, 255}, {0x02, 255}, {0x00, 255},
  };
  for (const auto& [flags, code] : cases) EXPECT_EQ(onboarding_stage_code(flags), code) << std::hex << flags;
}

TEST(TextActions, InstructionsByTargetAndTranslationTarget) {
  using shortcuts::ShortcutTarget;
  EXPECT_EQ(text_action_instruction(ShortcutTarget::Polish, "chinese"),
            "润色选中文字，保留事实与原意，使表达自然清晰。");
  EXPECT_EQ(text_action_instruction(ShortcutTarget::Translate, "chinese"), "将选中文字翻译为简体中文。");
  EXPECT_EQ(text_action_instruction(ShortcutTarget::Translate, "autoOpposite"),
            "将选中文字在中文与英语之间互译；中文翻译成英语，英语翻译成简体中文。");
  // An unknown translation target falls back to the automatic choice between the two languages
  // instead of failing.
  EXPECT_EQ(text_action_instruction(ShortcutTarget::Translate, "klingon"),
            text_action_instruction(ShortcutTarget::Translate, "autoOpposite"));
}

TEST(OwnedTargets, RetainedCopiesReleaseEachHandleOncePerOwner) {
  native::ScopedSimDesktop desktop;
  desktop->set_accessibility_trusted(true);
  desktop->set_frontmost(SimApplication::named(kEditor, "org.example.editor"));
  const int window = desktop->add_element(SimElement::of(kEditor, "AXWindow"));
  // This field has no text range, so the capture can still hold the element but reports an unknown
  // range and a location of -1.
  const int field = desktop->add_element(SimElement::of(kEditor, "AXTextField", std::nullopt, window));
  desktop->set_application_focus(kEditor, field, window);
  {
    insertion::OwnedTarget first = insertion::capture_recording_target();
    EXPECT_EQ(first.positioned(), insertion::OwnedTarget::kUnknownRange);
    EXPECT_EQ(first.location(), -1);
    insertion::OwnedTarget second = insertion::retain_target(first);
    EXPECT_EQ(desktop->live_handles(), 2) << "the two owners share two handles";
    first.drop();
    // The second drop must do nothing. If it counted again it would use up the share of the other
    // owner, and the handles would be gone while second still refers to them.
    first.drop();
    EXPECT_EQ(desktop->live_handles(), 2);
    EXPECT_FALSE(first.captured());
  }
  EXPECT_EQ(desktop->live_handles(), 0);
  // With no frontmost application there is nothing to capture. Retaining such an empty target is
  // allowed and yields another empty one.
  desktop->set_frontmost(std::nullopt);
  insertion::OwnedTarget nothing = insertion::capture_recording_target();
  EXPECT_EQ(nothing.positioned(), insertion::OwnedTarget::kNothing);
  insertion::OwnedTarget copy = insertion::retain_target(nothing);
  EXPECT_FALSE(copy.captured());
}

}  // namespace
}  // namespace quorvel::shortcuts
