/*
 * Feeds synthetic key, mouse and desktop events to NativeInput through a simulated desktop, and
 * checks the verdicts, the events that reach the application and the calls made on the core. The
 * tap has to be started before events are sent. send returns the verdict at once, while fn,
 * hot-key and notice reports are read after drain, which lets pending work finish. RecordingCore
 * stores the calls under a mutex, and its answers, set by the test, steer what NativeInput does
 * with a key.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "native/desktop/sim_desktop.hpp"
#include "native/input/native_input.hpp"

namespace quorvel::native {
namespace {

using namespace std::chrono_literals;

constexpr std::int32_t kTapApp = 42;
constexpr std::uint16_t kA = 0;

// The fn key arrives as a modifier change, not as a key-down, so press and release have the same
// type and code and differ only in the secondary-fn flag.
TapEvent fn_down() { return {TapEventType::FlagsChanged, vk::kFn, event_flag::kSecondaryFn, false, 0}; }
TapEvent fn_up() { return {TapEventType::FlagsChanged, vk::kFn, 0, false, 0}; }
TapEvent key_down(std::uint16_t code) { return {TapEventType::KeyDown, code, 0, false, 0}; }
TapEvent key_up(std::uint16_t code) { return {TapEventType::KeyUp, code, 0, false, 0}; }
TapEvent click() { return {TapEventType::LeftMouseDown, 0, 0, false, 0}; }
// The marker in user_data tells events that NativeInput posts itself from those of the keyboard.
// The scenarios expect it on an fn press or release that is given back, and marked input must
// neither reach the shortcut engine nor raise the interaction epoch.
TapEvent marked(TapEvent event) {
  event.user_data = kOwnEventMarker;
  return event;
}

// The core's callbacks as a test sees them: every call recorded, the answers scripted.
class RecordingCore final : public CoreCallbacks {
 public:
  struct Shortcut {
    std::uint16_t key_code;
    bool pressed;
    std::uint16_t modifiers;
    bool repeat;
  };

  // Runs while mutex_ is held, so a replacement must not call the accessors of this object:
  // locking a std::mutex twice on one thread is undefined. The default takes no key.
  std::function<bool(std::uint16_t key_code, bool pressed)> swallow = [](std::uint16_t, bool) { return false; };
  bool escape_answer = false;
  // Not owned. It has to be set before anything leads to check_input_monitoring, which uses it
  // without a null check; the recorders of the hold scenarios leave it null because nothing there
  // asks for the status.
  NativeInput* input = nullptr;  // for the start decision

  bool shortcut_event(std::uint16_t key_code, bool pressed, std::uint16_t modifiers, bool repeat) override {
    std::lock_guard lock(mutex_);
    shortcuts_.push_back({key_code, pressed, modifiers, repeat});
    // The return value decides whether the key is dropped, so NativeInput needs it before it can
    // give its verdict on the event.
    return swallow(key_code, pressed);
  }
  bool recording_escape() override {
    std::lock_guard lock(mutex_);
    ++escapes_;
    return escape_answer;
  }
  std::uint64_t input_epoch() override { return 0; }
  std::uint32_t input_kind() override { return 0; }
  std::uint64_t input_task() override { return 0; }
  void fn_event(std::uint32_t kind, std::uint64_t, std::uint64_t, std::uint32_t) override {
    std::lock_guard lock(mutex_);
    kinds_.push_back(kind);
  }
  void fn_event_target(std::uint32_t kind, std::int32_t pid, AxElement* element, AxElement* window, std::uint64_t,
                       std::uint8_t, std::int64_t, std::int64_t, std::uint64_t, std::uint64_t, std::uint32_t) override {
    // The references are handed over to the callback, which has to release them. Only the pid is
    // kept here, so they go at once; either may be null.
    if (element) element->release();
    if (window) window->release();
    std::lock_guard lock(mutex_);
    // Goes into the same list as the kinds from fn_event, which preserves the order across both
    // callbacks. target_pids_ grows only here, so the two lists need not have the same length or
    // matching indexes.
    kinds_.push_back(kind);
    target_pids_.push_back(pid);
  }
  // Answers by calling straight back into NativeInput on the calling thread, without holding
  // mutex_.
  std::uint32_t check_input_monitoring(bool allow_start) override {
    return input->check_input_monitoring_on_main(allow_start);
  }

  // This and the accessors below return copies made under the lock, so a test can compare a result
  // while further calls are being recorded.
  std::vector<std::uint32_t> kinds() const {
    std::lock_guard lock(mutex_);
    return kinds_;
  }
  std::vector<std::int32_t> target_pids() const {
    std::lock_guard lock(mutex_);
    return target_pids_;
  }
  std::vector<Shortcut> shortcuts() const {
    std::lock_guard lock(mutex_);
    return shortcuts_;
  }
  int escapes() const {
    std::lock_guard lock(mutex_);
    return escapes_;
  }

 private:
  // Mutable because the const accessors lock it too.
  mutable std::mutex mutex_;
  std::vector<std::uint32_t> kinds_;
  std::vector<std::int32_t> target_pids_;
  std::vector<Shortcut> shortcuts_;
  int escapes_ = 0;
};

class KeyTap : public ::testing::Test {
 protected:
  KeyTap() {
    desktop->set_accessibility_trusted(true);
    desktop->set_frontmost(SimApplication::named(kTapApp, "org.example.editor"));
    // The core and the input refer to each other. The input needs the core when it is built, so
    // the link back can only be set here, after all members exist.
    core.input = input.get();
  }

  void start_tap() { ASSERT_TRUE(input->start_fn_monitor()); }

  std::shared_ptr<SimDesktop> desktop = std::make_shared<SimDesktop>();
  RecordingCore core;
  // At most 1500 polls of 1 ms, so a hot key waits about a second and a half for the modifiers to
  // come up.
  InputDurations durations{.modifier_poll_interval = 1ms, .modifier_polls = 1500};
  // Declared last because its initialiser uses the three members above. It is also destroyed
  // first, which matters since the core holds a mutex, cannot be copied and is therefore used by
  // reference.
  std::shared_ptr<NativeInput> input = std::make_shared<NativeInput>(desktop, core, durations);
};

// One step of a scenario: an event from the keyboard, or the session committing the hold.
struct Step {
  std::optional<TapEvent> event;  // nothing: commit the hold
  // What send must return for the event; a commit step has no verdict, so the value is not looked
  // at there.
  TapVerdict verdict = TapVerdict::Pass;
};

// delivered lists what the application receives in order, both events that passed and events
// posted again; kinds lists what the core was told.
struct Scenario {
  const char* name;
  std::vector<Step> steps;
  std::vector<TapEvent> delivered;
  std::vector<std::uint32_t> kinds;
};

// An fn press is dropped at first, because only what follows shows its purpose. A release before
// the commit gives back press and release, another key before the commit gives back the press
// ahead of that key, and after a commit the hold belongs to the recording. In the expected kinds 1
// goes with a press, 0 with the release that ends a hold, and 2 with a press that turned out to be
// a modifier.
TEST_F(KeyTap, HoldKeyStateMachine) {
  const Step commit{std::nullopt};
  // In the row with a second press, the extra fn_down passes unmarked and arrives ahead of the
  // marked pair, because the first press is given back only at the release. In the last row the
  // kinds 1 and 2 belong to the use as a modifier, and 1 and 0 to the new hold.
  const std::vector<Scenario> scenarios = {
      {"a quick tap is given back whole, marked",
       {{fn_down(), TapVerdict::Drop}, {fn_up(), TapVerdict::Drop}},
       {marked(fn_down()), marked(fn_up())},
       {1, 0}},
      {"a committed hold gives nothing back",
       {{fn_down(), TapVerdict::Drop}, commit, {fn_up(), TapVerdict::Drop}},
       {},
       {1, 0}},
      {"another key before the commit re-posts the press first; the release passes",
       {{fn_down(), TapVerdict::Drop}, {key_down(kA)}, {key_up(kA)}, {fn_up()}},
       {marked(fn_down()), key_down(kA), key_up(kA), fn_up()},
       {1, 2}},
      {"another key after the commit passes and the recording goes on",
       {{fn_down(), TapVerdict::Drop}, commit, {key_down(kA)}, {key_up(kA)}, {fn_up(), TapVerdict::Drop}},
       {key_down(kA), key_up(kA)},
       {1, 0}},
      {"a release without a press passes", {{fn_up()}}, {fn_up()}, {}},
      {"a second press while pending passes",
       {{fn_down(), TapVerdict::Drop}, {fn_down()}, {fn_up(), TapVerdict::Drop}},
       {fn_down(), marked(fn_down()), marked(fn_up())},
       {1, 0}},
      {"after use as a modifier a new press is pending again",
       {{fn_down(), TapVerdict::Drop},
        {key_down(kA)},
        {fn_up()},
        {fn_down(), TapVerdict::Drop},
        commit,
        {fn_up(), TapVerdict::Drop}},
       {marked(fn_down()), key_down(kA), fn_up()},
       {1, 2, 1, 0}},
  };
  for (const auto& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    // Each scenario gets its own recorder and its own NativeInput, so no pending or committed hold
    // carries over. The fixture's input is never started in this test and has no tap of its own.
    RecordingCore recorder;
    auto tap = std::make_shared<NativeInput>(desktop, recorder, durations);
    ASSERT_TRUE(tap->start_fn_monitor());
    // The desktop is shared by all scenarios, so what earlier ones delivered has to go first.
    desktop->clear_delivered();
    for (const auto& step : scenario.steps) {
      if (!step.event) {
        tap->commit_fn_hold();
        continue;
      }
      EXPECT_EQ(desktop->send(*step.event), step.verdict);
    }
    // Both lists below are read only after the pending work is done; before that, events given
    // back or calls to the core could still be missing.
    tap->drain();
    EXPECT_EQ(desktop->delivered(kTapApp), scenario.delivered);
    EXPECT_EQ(recorder.kinds(), scenario.kinds);
    // Lets go of this NativeInput before the next scenario starts another one on the same desktop.
    tap.reset();
  }
}

TEST_F(KeyTap, PressesCarryTheFrontmostProcessAsTheirTarget) {
  start_tap();
  desktop->send(fn_down());
  input->drain();
  EXPECT_EQ(core.target_pids(), std::vector<std::int32_t>{kTapApp});
}

// Key-downs and clicks that get through count once each. Releases, modifier changes, marked events
// and keys taken by the shortcut engine do not count. Escape does, since the core declines it
// here.
TEST_F(KeyTap, WhatRaisesTheInteractionEpoch) {
  start_tap();
  core.swallow = [](std::uint16_t key_code, bool) { return key_code == 49; };
  struct Case {
    const char* name;
    TapEvent event;
    std::uint64_t raise;
  };
  const Case cases[] = {
      {"a key-down", key_down(kA), 1},
      {"a key-up", key_up(kA), 0},
      {"a click", click(), 1},
      {"a right click", {TapEventType::RightMouseDown}, 1},
      {"a marked key-down", marked(key_down(kA)), 0},
      {"a swallowed key-down", key_down(49), 0},
      {"a modifier change", {TapEventType::FlagsChanged, vk::kLeftShift, event_flag::kLeftShift}, 0},
      {"Escape", key_down(vk::kEscape), 1},
      {"the tap disabled by a time-out", {TapEventType::DisabledByTimeout}, 1},
  };
  for (const auto& c : cases) {
    // Only the difference is compared, so a row does not depend on what earlier rows added.
    const std::uint64_t before = input->interaction_epoch();
    // This is something that happens to the tap, not input that goes through it, hence the
    // separate call. Events can go by unseen while a tap is disabled, and the epoch is expected to
    // rise as it does for a real interaction.
    if (c.event.type == TapEventType::DisabledByTimeout) desktop->disable_tap(c.event.type);
    else desktop->send(c.event);
    EXPECT_EQ(input->interaction_epoch() - before, c.raise) << c.name;
  }
  EXPECT_TRUE(desktop->key_tap_enabled()) << "a disabled tap is enabled again at once";
}

TEST_F(KeyTap, MarkedEventsNeverReachTheShortcutEngine) {
  start_tap();
  desktop->send(marked(key_down(kA)));
  desktop->send(key_down(kA));
  // No drain is needed: the engine is asked during send, because its answer is part of the
  // verdict. Of the two key-downs only the unmarked one may be recorded.
  ASSERT_EQ(core.shortcuts().size(), 1u);
}

TEST_F(KeyTap, EscapeIsDroppedOnlyWhenTheCoreTakesIt) {
  start_tap();
  EXPECT_EQ(desktop->send(key_down(vk::kEscape)), TapVerdict::Pass);
  core.escape_answer = true;
  EXPECT_EQ(desktop->send(key_down(vk::kEscape)), TapVerdict::Drop);
  EXPECT_EQ(desktop->send(key_up(vk::kEscape)), TapVerdict::Pass) << "only the key-down asks";
  // One key-down declined and one taken; the key-up adds nothing.
  EXPECT_EQ(core.escapes(), 2);
}

TEST_F(KeyTap, ShortcutEngineSeesKeyCodePressedModifiersAndRepeat) {
  start_tap();
  core.swallow = [](std::uint16_t key_code, bool) { return key_code == 49; };
  // The event carries both the flag for the left key and the general Option flag. The expected
  // mask is 0x04 alone, so the general flag adds no bit.
  desktop->send({TapEventType::FlagsChanged, vk::kLeftOption, event_flag::kLeftOption | event_flag::kOption});
  EXPECT_EQ(desktop->send({TapEventType::KeyDown, 49, event_flag::kLeftOption, false}), TapVerdict::Drop);
  EXPECT_EQ(desktop->send({TapEventType::KeyDown, 49, event_flag::kLeftOption, true}), TapVerdict::Drop);
  desktop->send({TapEventType::FlagsChanged, vk::kLeftOption, 0});
  const auto seen = core.shortcuts();
  // One call each for the Option press, the first key-down, its repeat and the Option release.
  // Both key-downs of code 49 were swallowed, which leaves two events for the application.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(seen[0].pressed);
  EXPECT_EQ(seen[0].modifiers, 0x04);
  EXPECT_FALSE(seen[1].repeat);
  EXPECT_TRUE(seen[2].repeat);
  EXPECT_FALSE(seen[3].pressed);
  EXPECT_EQ(seen[3].modifiers, 0);
  EXPECT_TRUE(desktop->delivered(kTapApp).size() == 2u) << "only the Option events reach the application";
}

TEST(KeyReading, ModifierMaskHasOneBitPerPhysicalKey) {
  struct Case {
    std::uint64_t flags;
    std::uint16_t mask;
  };
  // Only flags that tell left from right have a bit. The general Option flag and the fn flag give
  // 0, and several keys held together are combined: 0x01 | 0x80 = 0x81.
  const Case cases[] = {
      {event_flag::kLeftControl, 0x01},
      {event_flag::kRightControl, 0x02},
      {event_flag::kLeftOption, 0x04},
      {event_flag::kRightOption, 0x08},
      {event_flag::kLeftShift, 0x10},
      {event_flag::kRightShift, 0x20},
      {event_flag::kLeftCommand, 0x40},
      {event_flag::kRightCommand, 0x80},
      {event_flag::kOption, 0},
      {event_flag::kSecondaryFn, 0},
      {event_flag::kLeftControl | event_flag::kRightCommand, 0x81},
  };
  for (const auto& c : cases) EXPECT_EQ(modifier_mask(c.flags), c.mask) << std::hex << c.flags;
}

TEST(KeyReading, WhetherAKeyCountsAsPressed) {
  struct Case {
    TapEvent event;
    bool pressed;
  };
  // A modifier change does not say whether the key went down or up, so that is read from the flag
  // belonging to its key code. Right Command with only the left flag set therefore counts as
  // released. Caps Lock and an unknown code do not count as pressed here, whatever flags come with
  // them.
  const Case cases[] = {
      {key_down(kA), true},
      {key_up(kA), false},
      {{TapEventType::FlagsChanged, vk::kRightCommand, event_flag::kRightCommand}, true},
      {{TapEventType::FlagsChanged, vk::kRightCommand, event_flag::kLeftCommand}, false},
      {{TapEventType::FlagsChanged, vk::kRightControl, event_flag::kRightControl}, true},
      {{TapEventType::FlagsChanged, vk::kFn, event_flag::kSecondaryFn}, true},
      {{TapEventType::FlagsChanged, vk::kCapsLock, 0x10000}, false},
      {{TapEventType::FlagsChanged, vk::kUnknown, 0xFFFF}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(key_pressed(c.event), c.pressed) << c.event.key_code;
}

// ---- the tap and the fallback hot key --------------------------------------------------------------

TEST_F(KeyTap, InputMonitoringStatus) {
  struct Case {
    const char* name;
    bool trusted;
    bool listen;
    bool refuse_tap;
    bool allow;
    // Taken together, the rows show 0x1 with listen access, 0x2 with a running tap, 0x4 with
    // Accessibility trust and 0x8 with a refused creation. The last row is thus 0x8 + 0x4 + 0x1 =
    // 0xD.
    std::uint32_t status;
    bool tap;
  };
  const Case cases[] = {
      {"allow unset never creates the tap", true, true, false, false, 0x5, false},
      {"allowed and trusted starts it", true, false, false, true, 0x6, true},
      {"not trusted tries nothing", false, true, false, true, 0x1, false},
      {"a refused creation reports the failure", true, true, true, true, 0xD, false},
  };
  for (const auto& c : cases) {
    // A fresh desktop for each row, since a granted access or a tap from an earlier row would
    // change the next status.
    auto sim = std::make_shared<SimDesktop>();
    RecordingCore recorder;
    auto tap = std::make_shared<NativeInput>(sim, recorder, durations);
    // The status check comes back through the recorder, which must ask this row's object and not
    // the fixture's.
    recorder.input = tap.get();
    sim->set_accessibility_trusted(c.trusted);
    sim->set_listen_event_access(c.listen);
    sim->refuse_tap(c.refuse_tap);
    EXPECT_EQ(tap->check_input_monitoring(c.allow), c.status) << c.name;
    EXPECT_EQ(sim->tap_created(), c.tap) << c.name;
  }
}

TEST_F(KeyTap, RunningTapIsReportedWithoutBeingCreatedAgain) {
  start_tap();
  // The argument false only forbids creating a tap. One that already runs is still reported, here
  // as 0x2 next to the 0x4 for trust.
  EXPECT_EQ(input->check_input_monitoring(false), 0x6u);
  desktop->disable_tap(TapEventType::DisabledByUserInput);
  EXPECT_TRUE(input->start_fn_monitor()) << "starting again enables the existing tap";
}

TEST_F(KeyTap, FallbackHotKeyIsRegisteredOnceAndGoesWhenTheTapComes) {
  EXPECT_TRUE(input->start_fallback_hotkey());
  // A repeated start answers true as well, so callers need not remember whether they have already
  // asked.
  EXPECT_TRUE(input->start_fallback_hotkey());
  EXPECT_TRUE(desktop->hot_key_registered());
  start_tap();
  EXPECT_FALSE(desktop->hot_key_registered());
  EXPECT_TRUE(input->start_fallback_hotkey()) << "the tap exists: nothing to register";
  EXPECT_FALSE(desktop->hot_key_registered());
}

TEST_F(KeyTap, RefusedHotKeyAnswersFalse) {
  desktop->refuse_hot_keys(true);
  EXPECT_FALSE(input->start_fallback_hotkey());
  EXPECT_FALSE(input->fallback_hotkey_registered());
}

TEST_F(KeyTap, HotKeyToggleWaitsUntilEveryModifierIsUp) {
  ASSERT_TRUE(input->start_fallback_hotkey());
  desktop->set_modifier_flags(event_flag::kOption);
  ASSERT_TRUE(desktop->release_hot_key());
  // Twenty milliseconds allow a number of 1 ms polls but stay far below the limit of 1500, so the
  // toggle is still waiting when the list is checked.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(core.kinds().empty()) << "Option is still down";
  // Ends the wait. drain then returns after the toggle has been reported.
  desktop->set_modifier_flags(0);
  input->drain();
  EXPECT_EQ(core.kinds(), std::vector<std::uint32_t>({4})) << "sent once Option is up";
  ASSERT_TRUE(desktop->release_hot_key());
  input->drain();
  EXPECT_EQ(core.kinds(), std::vector<std::uint32_t>({4, 4}));
  EXPECT_EQ(core.target_pids(), std::vector<std::int32_t>({kTapApp, kTapApp}));
}

TEST_F(KeyTap, HotKeyHeldBeyondThePollLimitGivesNoEvent) {
  // Three polls of 1 ms, so the wait is over quickly although Command is never released. The
  // toggle is then given up, not sent late.
  InputDurations brief{.modifier_poll_interval = 1ms, .modifier_polls = 3};
  auto tap = std::make_shared<NativeInput>(desktop, core, brief);
  ASSERT_TRUE(tap->start_fallback_hotkey());
  desktop->set_modifier_flags(event_flag::kCommand);
  ASSERT_TRUE(desktop->release_hot_key());
  tap->drain();
  EXPECT_TRUE(core.kinds().empty());
}

TEST_F(KeyTap, HotKeyIsIgnoredOnceATapExists) {
  ASSERT_TRUE(input->start_fallback_hotkey());
  start_tap();
  EXPECT_FALSE(desktop->release_hot_key()) << "unregistered with the tap's creation";
  // Without this the empty list would prove little, as a toggle still under way would not have
  // been recorded yet.
  input->drain();
  EXPECT_TRUE(core.kinds().empty());
}

// ---- permissions and lifecycle -----------------------------------------------------------------------

TEST_F(KeyTap, PermissionProbesAndRequests) {
  desktop->set_listen_event_access(true);
  EXPECT_TRUE(input->request_input_monitoring());
  EXPECT_EQ(desktop->listen_event_prompts(), 0) << "no prompt when access is granted";

  // Denied and Restricted share the status 2, so a caller cannot tell them apart.
  const std::pair<MicrophoneAuthorization, std::int32_t> statuses[] = {
      {MicrophoneAuthorization::NotDetermined, 0},
      {MicrophoneAuthorization::Authorized, 1},
      {MicrophoneAuthorization::Denied, 2},
      {MicrophoneAuthorization::Restricted, 2},
  };
  for (const auto& [authorization, status] : statuses) {
    desktop->set_microphone_authorization(authorization);
    EXPECT_EQ(input->microphone_status(), status);
  }

  // 3 and -1 lie outside the accepted numbers and must open nothing: the list checked at the end
  // holds only the panes for 0 and 2.
  EXPECT_FALSE(input->open_permission_settings(3));
  EXPECT_FALSE(input->open_permission_settings(-1));
  EXPECT_TRUE(input->open_permission_settings(0));
  EXPECT_TRUE(input->open_permission_settings(2));
  EXPECT_EQ(desktop->opened_panes(), (std::vector<PrivacyPane>{PrivacyPane::InputMonitoring, PrivacyPane::Microphone}));
}

TEST_F(KeyTap, RefusedMicrophonePromptStillReportsTheAnswer) {
  input->request_microphone();
  // The request does not wait for the user. The answer comes later through this call, and the
  // assertion also shows that a prompt was really open.
  ASSERT_TRUE(desktop->answer_microphone(false));
  input->drain();
  // Kind 6 is reported although the answer was no. The core learns that there is an answer, and
  // microphone_status then gives the outcome, 2 as for Denied.
  EXPECT_EQ(core.kinds(), std::vector<std::uint32_t>{6});
  EXPECT_EQ(input->microphone_status(), 2);
}

TEST_F(KeyTap, LifecycleMonitor) {
  const SimApplication editor = SimApplication::named(kTapApp, "org.example.editor");
  SimApplication own = SimApplication::named(desktop->current_process_id(), "com.halvenmoor.quorvel");
  SimApplication agent = SimApplication::named(77, "org.example.agent");
  // Accessory makes this an agent. Its activation still counts as an interaction, but it must not
  // be remembered as the previous application.
  agent.running.activation_policy = ActivationPolicy::Accessory;

  EXPECT_FALSE(input->previous_application_active(kTapApp)) << "nothing is remembered before the start";
  input->start_lifecycle_monitor();
  EXPECT_TRUE(input->lifecycle_started());
  // The fixture put this application in front before the monitor started, so it has to be picked
  // up at the start and not from an activation.
  EXPECT_TRUE(input->previous_application_active(kTapApp)) << "the frontmost application at the start";

  // Taken after the start, so that only the activations below are measured.
  const std::uint64_t before = input->interaction_epoch();
  desktop->activate(own);
  EXPECT_EQ(input->interaction_epoch(), before) << "this program's own activation";
  desktop->activate(agent);
  EXPECT_EQ(input->interaction_epoch(), before + 1) << "any other application's";
  EXPECT_FALSE(input->previous_application_active(77)) << "an agent is never the previous application";
  desktop->activate(editor);
  EXPECT_TRUE(input->previous_application_active(kTapApp));

  input->start_lifecycle_monitor();
  EXPECT_TRUE(input->previous_application_active(kTapApp)) << "a second start changes nothing";

  // The remembered application has to be forgotten when its process ends; otherwise the monitor
  // would go on reporting a pid that no longer runs.
  desktop->terminate(kTapApp);
  EXPECT_FALSE(input->previous_application_active(kTapApp)) << "the previous application quit";
}

TEST_F(KeyTap, SleepSessionResignationAndLockAreReported) {
  input->start_lifecycle_monitor();
  desktop->notify(WorkspaceNotice::WillSleep);
  desktop->notify(WorkspaceNotice::SessionResigned);
  desktop->notify(WorkspaceNotice::ScreenLocked);
  input->drain();
  // All three notices arrive as the same kind 5, one report each, so the core is not told by the
  // kind which of them it was.
  EXPECT_EQ(core.kinds(), std::vector<std::uint32_t>({5, 5, 5}));
}

}  // namespace
}  // namespace quorvel::native
