// The session record on its own: the fn gestures (tap, hold, double press, another key, Escape, the
// hot key taking the arm over), the reservation, guide input, the end and the clean-up counter, and
// the invariants of installation and clean-up that a caller might break.
#include <gtest/gtest.h>

#include <mutex>

#include "base/failure.hpp"
#include "src/session/controller.hpp"
#include "tests/support/failure_of.hpp"

namespace quorvel::session {
namespace {

using namespace std::chrono_literals;

// A recorder that records nothing; the record only needs one installed.
class StubCapture final : public audio::Capture {
 public:
  // The null result means there is no audio to hand on. These tests look only at whether a
  // recorder is installed, never at its content.
  std::shared_ptr<const protected_audio::ProtectedAudio> stop() override { return nullptr; }
};

// Holds the session lock for the whole test, since the controller methods are passed it as proof
// that the caller has it. Tests call the controller directly, supply the time themselves and read
// the outcome from the snapshot that it writes to.
class ControllerTest : public ::testing::Test {
 protected:
  // The controller works on the fixture's snapshot, so tests can read its changes there and also
  // set fields by hand to reach a state quickly. The callback only counts how often the capsule is
  // hidden.
  ControllerTest() : controller(snapshot, [this] { ++capsule_hides; }) {}

  // Installs a recorder for the reserved session, as the recording start does.
  void install(std::uint64_t id) {
    // These have to be named variables, because install_capture takes the recorder out of the
    // caller's pointer and leaves it there when it refuses.
    std::unique_ptr<audio::Capture> recorder = std::make_unique<StubCapture>();
    std::optional<streaming::StreamingAsrSession> stream;
    std::optional<insertion::OwnedTarget> target;
    controller.install_capture(lock, id, recorder, stream, target);
  }

  // Ends the session and runs nothing of its clean-up but the count.
  void end_and_settle(std::uint8_t outcome) {
    // The returned Cleanup stays alive until the count has been settled. Its last argument, false,
    // means that a result target is not kept.
    Cleanup cleanup = controller.end(lock, outcome, std::nullopt, false);
    EXPECT_TRUE(controller.cleanup_finished(lock));
  }

  // An hour past the zero instant leaves room to go backwards, as the test with t0 - 1s does.
  Instant t0 = Instant{} + 1h;
  Mutex mutex;
  // Built after the mutex it locks, and destroyed before it.
  SessionLock lock{mutex};
  Snapshot snapshot;
  int capsule_hides = 0;
  // Declared last because its constructor is given the snapshot and a callback that uses the
  // counter above.
  Controller controller;
};

TEST_F(ControllerTest, ATapDropsTheArmAndUsesNoSessionId) {
  const auto arm = controller.arm_fn(lock, t0);
  ASSERT_TRUE(arm);
  EXPECT_EQ(snapshot.stage, kArming);
  // False tells the caller that there is no recording to stop. The arm is dropped and the stage
  // falls back to idle.
  EXPECT_FALSE(controller.release_fn(lock));
  EXPECT_EQ(snapshot.stage, kIdle);
  EXPECT_EQ(controller.reserve_start(lock, arm, t0 + 400ms), std::nullopt) << "the late hold start finds its arm stale";
  // A session number is spent only by a successful reservation, so a mere tap leaves both counters
  // at zero.
  EXPECT_EQ(controller.session, 0u);
  EXPECT_EQ(snapshot.task_version, 0u);
}

TEST_F(ControllerTest, AHoldCommitsAtOneHundredEightyMilliseconds) {
  const auto arm = controller.arm_fn(lock, t0);
  ASSERT_TRUE(arm);
  // One nanosecond short of the threshold is still a tap. The refusal does not use up the arm,
  // which the successful call further down depends on.
  EXPECT_EQ(controller.reserve_start(lock, arm, t0 + 179'999'999ns), std::nullopt);
  EXPECT_EQ(controller.reserve_start(lock, arm, t0 - 1s), std::nullopt)
      << "a clock that went backwards counts as no time";
  const auto id = controller.reserve_start(lock, arm, t0 + 180ms);
  ASSERT_EQ(id, 1u);
  EXPECT_TRUE(controller.hold_committed);
  // Ties the committed press to this session, so that its release can be told from one that
  // belongs to no hold.
  EXPECT_EQ(controller.hold_session, 1u);
  EXPECT_EQ(snapshot.task_version, 1u);
  EXPECT_EQ(capsule_hides, 1);
  install(1);
  EXPECT_EQ(snapshot.stage, kRecording);
  // Stopping is reported to the caller through the result. The press is forgotten in the same
  // step, so asking again gives false.
  EXPECT_TRUE(controller.release_fn(lock)) << "the release of the committed hold stops its recording";
  EXPECT_FALSE(controller.release_fn(lock)) << "a second release finds no press";
}

TEST_F(ControllerTest, ASecondPressWithoutReleaseIsNotArmed) {
  ASSERT_TRUE(controller.arm_fn(lock, t0));
  // The first press still counts as held, so a repeated key-down cannot replace its arm or restart
  // its time.
  EXPECT_EQ(controller.arm_fn(lock, t0 + 10ms), std::nullopt);
}

TEST_F(ControllerTest, AnotherKeyDisarmsButLeavesACommittedHold) {
  const auto arm = controller.arm_fn(lock, t0);
  // This drops the press along with the arm, which is why arm_fn succeeds again below without a
  // release in between.
  controller.other_fn_key(lock);
  EXPECT_EQ(snapshot.stage, kIdle);
  EXPECT_EQ(controller.reserve_start(lock, arm, t0 + 1s), std::nullopt);

  const auto second = controller.arm_fn(lock, t0 + 2s);
  // The hold is measured from its own press: 3s - 2s is one second, well over the 180ms.
  ASSERT_TRUE(controller.reserve_start(lock, second, t0 + 3s));
  install(controller.session);
  // Once the hold is committed, another key is ignored and the recording goes on.
  controller.other_fn_key(lock);
  EXPECT_TRUE(controller.hold_committed);
  EXPECT_EQ(snapshot.stage, kRecording);
}

TEST_F(ControllerTest, TheHotKeyTakesTheArmOverAndTheReleaseDoesNotStopIt) {
  const auto arm = controller.arm_fn(lock, t0);
  // Without an arm the start does not come from a hold, so the 180ms do not apply and 50ms after
  // the press is enough.
  const auto id = controller.reserve_start(lock, std::nullopt, t0 + 50ms);
  ASSERT_EQ(id, 1u);
  EXPECT_EQ(controller.hold_session, std::nullopt);
  install(*id);
  // The press was taken over by a session that is not a hold, so letting go of the key must not
  // stop the recording.
  EXPECT_FALSE(controller.release_fn(lock));
  EXPECT_EQ(controller.reserve_start(lock, arm, t0 + 1s), std::nullopt);
  // The first value says whether Escape was used for a hold, the second is the current session.
  EXPECT_EQ(controller.escape_fn(lock), std::make_pair(false, std::uint64_t{1}))
      << "no committed hold: Escape is not ours";
}

TEST_F(ControllerTest, EscapeDuringACommittedHoldReportsItsSession) {
  const auto arm = controller.arm_fn(lock, t0);
  const auto id = controller.reserve_start(lock, arm, t0 + 200ms);
  install(*id);
  // Remembered to show that Escape moves the token on, which makes a hold start still under way
  // with the old arm stale.
  const std::uint64_t token = controller.arm_token;
  EXPECT_EQ(controller.escape_fn(lock), std::make_pair(true, *id));
  EXPECT_FALSE(controller.hold_committed);
  EXPECT_GT(controller.arm_token, token);
  EXPECT_FALSE(controller.release_fn(lock)) << "the press is gone";
}

TEST_F(ControllerTest, AStartWhileRecordingIsRefusedSilently) {
  const auto id = controller.reserve_start(lock, std::nullopt, t0);
  install(*id);
  // Refusal comes as nullopt and not as a thrown Failure, and the running session keeps its
  // number.
  EXPECT_EQ(controller.reserve_start(lock, std::nullopt, t0 + 1s), std::nullopt);
  EXPECT_EQ(controller.session, *id);
}

TEST_F(ControllerTest, GuideInputRefusesStartsWithoutItsEpoch) {
  // Entering moves the input epoch from 0 to 1, and the guide takes that epoch as its id.
  const GuideInput guide = controller.enter_guide(lock);
  EXPECT_EQ(guide.guide_id, 1u);
  // While a guide is open, a start that names no epoch is refused by throwing.
  EXPECT_EQ(
      quorvel::testing::code_of([&] { (void)controller.reserve_input_start(lock, std::nullopt, std::nullopt, t0); }),
      "ONBOARDING_INPUT_STALE");
  // The epoch 1 is right here, so only the missing mode can be the cause of the refusal.
  EXPECT_EQ(quorvel::testing::code_of([&] { (void)controller.reserve_input_start(lock, std::nullopt, 1, t0); }),
            "ONBOARDING_INPUT_STALE")
      << "no mode chosen yet";
  // Written straight into the snapshot, which leaves the epoch at 1. Going through set_guide_mode
  // would have moved it on to 2.
  snapshot.onboarding_input->mode = "dictation";
  EXPECT_EQ(quorvel::testing::code_of([&] { (void)controller.reserve_input_start(lock, std::nullopt, 0, t0); }),
            "ONBOARDING_INPUT_STALE");
  EXPECT_EQ(controller.reserve_input_start(lock, std::nullopt, 1, t0), 1u);
  // A start accepted through the guide is recorded as its test session, which later keeps its
  // result out of the retained ones.
  EXPECT_EQ(snapshot.onboarding_test_session, 1u);
  // The reserved session makes the controller busy even though no recorder has been installed yet.
  EXPECT_EQ(quorvel::testing::code_of([&] { (void)controller.enter_guide(lock); }), "SESSION_BUSY");
}

TEST_F(ControllerTest, EndsCountTheirCleanUpsAndTheNextStartWaitsForThem) {
  const auto id = controller.reserve_start(lock, std::nullopt, t0);
  install(*id);
  Cleanup first = controller.end(lock, kError, std::string("MICROPHONE_UNAVAILABLE"), false);
  // The recorder is handed over in the Cleanup, so the caller can stop it outside the controller.
  EXPECT_TRUE(first.recorder);
  EXPECT_EQ(snapshot.stage, kError);
  EXPECT_EQ(snapshot.error_code, "MICROPHONE_UNAVAILABLE");
  EXPECT_EQ(controller.session, *id + 1) << "every late result of the ended session is stale";
  // Ending again from the error state, with no recorder left, still counts as an end and adds a
  // second pending clean-up.
  Cleanup second = controller.end(lock, kIdle, std::nullopt, false);
  EXPECT_EQ(controller.cleanup_pending, 2u);
  EXPECT_FALSE(controller.can_start(lock));
  // True means that a pending clean-up was counted off. It takes the counter from 2 to 1, so
  // starts stay blocked until the second call brings it to 0.
  EXPECT_TRUE(controller.cleanup_finished(lock));
  EXPECT_FALSE(controller.can_start(lock));
  EXPECT_TRUE(controller.cleanup_finished(lock));
  EXPECT_TRUE(controller.can_start(lock));
  EXPECT_EQ(snapshot.error_code, std::nullopt) << "the cancel of a resting controller clears the code";
}

TEST_F(ControllerTest, AnEndWithTheTargetKeptLeavesItForTheNextReservation) {
  // Placed directly, as no session is needed to see who owns the target after an end.
  controller.result_target.emplace();
  // With the last argument true, the target stays in the controller and the Cleanup comes back
  // without it.
  Cleanup kept = controller.end(lock, kCompleted, std::nullopt, true);
  EXPECT_FALSE(kept.result_target);
  EXPECT_TRUE(controller.result_target);
  // The end above left one clean-up pending, and the reservation below would be refused until it
  // is counted off.
  EXPECT_TRUE(controller.cleanup_finished(lock));
  ASSERT_TRUE(controller.reserve_start(lock, std::nullopt, t0));
  // A kept target lasts only until the next reservation, so it cannot leak into a new session.
  EXPECT_FALSE(controller.result_target);
}

// These used to wrap the counter or abort the process; now a debug build stops at the assertion and
// a release build refuses the step.
TEST_F(ControllerTest, ACleanUpWithNonePendingNeverWrapsTheCounter) {
  // In a debug build the block runs in a child process that has to die. With NDEBUG defined it
  // runs in place, and the checks inside it apply.
  EXPECT_DEBUG_DEATH(
      {
        EXPECT_FALSE(controller.cleanup_finished(lock));
        EXPECT_EQ(controller.cleanup_pending, 0u);
      },
      "");
}

TEST_F(ControllerTest, AnInstallationOutsideItsReservationFailsTheStartWithACode) {
  // Session 7 was never reserved, as the controller still stands at 0. In a release build the
  // refusal has to leave the recorder with the caller and the stage idle.
  EXPECT_DEBUG_DEATH(
      {
        std::unique_ptr<audio::Capture> recorder = std::make_unique<StubCapture>();
        std::optional<streaming::StreamingAsrSession> stream;
        std::optional<insertion::OwnedTarget> target;
        EXPECT_EQ(quorvel::testing::code_of([&] { controller.install_capture(lock, 7, recorder, stream, target); }),
                  kSessionStateInvalid);
        EXPECT_TRUE(recorder) << "nothing was taken";
        EXPECT_EQ(snapshot.stage, kIdle);
      },
      "");
}

// A session reserved, installed and moved on to delivering, as the pipeline leaves it.
TEST_F(ControllerTest, SucceedCompletesOnlyADeliveringSessionAndKeepsItsResult) {
  const auto id = controller.reserve_start(lock, std::nullopt, t0);
  ASSERT_TRUE(id);
  install(*id);
  // The number matches, but the stage is still recording, so nothing is completed and the later
  // call can still succeed.
  EXPECT_FALSE(controller.succeed(lock, *id, "early", true)) << "still recording";
  // Set by hand in place of the processing between recording and delivery.
  snapshot.stage = kDelivering;
  EXPECT_FALSE(controller.succeed(lock, *id + 1, "other", true)) << "another session";
  controller.settings.ui_language = "en-US";
  // The last argument, false, says that the text was not inserted. The session still completes,
  // but with NotAttempted as evidence and INSERTION_DEFERRED as code.
  auto cleanup = controller.succeed(lock, *id, "  Hello there ", false);
  ASSERT_TRUE(cleanup);
  EXPECT_EQ(snapshot.stage, kCompleted);
  // The surrounding spaces survive here and in the retained notice, so blankness may be tested on
  // a trimmed copy but the text itself is not changed.
  EXPECT_EQ(snapshot.final_text, "  Hello there ");
  EXPECT_EQ(snapshot.result_version, *id);
  EXPECT_EQ(snapshot.delivery_evidence, DeliveryEvidence::NotAttempted);
  EXPECT_EQ(snapshot.error_code, "INSERTION_DEFERRED");
  ASSERT_TRUE(controller.retained);
  EXPECT_EQ(*controller.retained, recovery_notice("  Hello there ", *id, true, false)) << "kept untrimmed";
  EXPECT_EQ(snapshot.last_result_version, *id);
}

TEST_F(ControllerTest, RetainResultKeepsNothingBlankOrFromTheOnboardingRun) {
  const struct {
    const char* name;
    std::optional<std::string> text;
    std::optional<std::uint64_t> onboarding;
  } cases[] = {
      {"no text", std::nullopt, std::nullopt},
      {"white space only", std::string(" \n\t "), std::nullopt},
      {"the onboarding test session", std::string("hello"), 7},
  };
  for (const auto& c : cases) {
    controller.retained.reset();
    // Differs from the result version 7 set next, so a result retained by mistake would show as a
    // changed number.
    snapshot.last_result_version = 3;
    snapshot.result_version = 7;
    snapshot.final_text = c.text;
    // In the last case this equals the result version, which marks the text as the guide's own. In
    // the other two it is the missing or blank text that prevents retention.
    snapshot.onboarding_test_session = c.onboarding;
    controller.retain_result(lock);
    EXPECT_FALSE(controller.retained) << c.name;
    EXPECT_EQ(snapshot.last_result_version, 3u) << c.name;
  }
}

// Every change of the guide moves the epoch on once; a refused or idle change moves nothing, and
// the guide keeps the epoch it was entered at as its id.
TEST_F(ControllerTest, TheGuideMovesTheInputEpochOncePerChange) {
  using quorvel::testing::code_of;
  // Starting at 4 makes the guide's id 5, so that the id and the epoch can be told apart as soon
  // as the epoch moves on.
  controller.input_epoch = 4;
  const GuideInput guide = controller.enter_guide(lock);
  EXPECT_EQ(guide, (GuideInput{5, std::nullopt}));
  // The rows build on each other, each starting from the mode and epoch the previous one left.
  // From 5 the epoch goes to 6 for fn, 7 for dictation and 8 for none, while repeats and refusals
  // leave it alone.
  const struct {
    const char* name;
    std::uint64_t guide_id;
    std::optional<std::string> mode;
    std::string code;  // "none" when the change passes
    std::uint64_t epoch_after;
    std::optional<std::string> mode_after;
  } steps[] = {
      {"the mode it already has", 5, std::nullopt, "none", 5, std::nullopt},
      {"fn", 5, "fn", "none", 6, "fn"},
      {"fn again", 5, "fn", "none", 6, "fn"},
      {"another guide's id", 4, "dictation", "ONBOARDING_INPUT_STALE", 6, "fn"},
      {"the epoch is no guide id", 6, "dictation", "ONBOARDING_INPUT_STALE", 6, "fn"},
      {"dictation", 5, "dictation", "none", 7, "dictation"},
      {"back to none", 5, std::nullopt, "none", 8, std::nullopt},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(code_of([&] { controller.set_guide_mode(lock, step.guide_id, step.mode); }), step.code) << step.name;
    EXPECT_EQ(controller.input_epoch, step.epoch_after) << step.name;
    // The id stays at the epoch of entry even while the epoch moves on, so callers can keep using
    // the 5 they were given.
    EXPECT_EQ(snapshot.onboarding_input->guide_id, 5u) << step.name;
    EXPECT_EQ(snapshot.onboarding_input->mode, step.mode_after) << step.name;
  }

  const auto id = controller.reserve_start(lock, std::nullopt, t0);
  install(*id);
  EXPECT_EQ(code_of([&] { controller.set_guide_mode(lock, 5, "fn"); }), "SESSION_BUSY") << "a recording runs";
  // The mode is already none, and that is found before the busy check, so the call passes during a
  // recording.
  EXPECT_EQ(code_of([&] { controller.set_guide_mode(lock, 5, std::nullopt); }), "none") << "no change needs no rest";
  EXPECT_EQ(controller.input_epoch, 8u);
  // Brings the controller to rest with no clean-up pending, so the leave below finds no running
  // session.
  end_and_settle(kCompleted);

  EXPECT_EQ(controller.leave_guide(lock, 4), std::nullopt);
  EXPECT_EQ(controller.input_epoch, 8u) << "another guide's leave changes nothing";
  ASSERT_TRUE(snapshot.onboarding_input);
  // Leaving moves the epoch on once more, from 8 to 9, so starts that still carry the old one are
  // refused. Nullopt means there is no practice run to cancel.
  EXPECT_EQ(controller.leave_guide(lock, 5), std::nullopt);
  EXPECT_EQ(controller.input_epoch, 9u);
  EXPECT_FALSE(snapshot.onboarding_input);
  EXPECT_EQ(controller.leave_guide(lock, 5), std::nullopt);
  EXPECT_EQ(controller.input_epoch, 9u) << "no guide is left twice";
}

TEST_F(ControllerTest, LeavingTheGuideDropsTheArmOfAPressThatAModeChangeMayNot) {
  (void)controller.enter_guide(lock);
  // The second step of the epoch: entering made it 1, and this makes it 2.
  controller.set_guide_mode(lock, 1, "fn");
  const auto arm = controller.arm_fn(lock, t0);
  ASSERT_TRUE(arm);
  // A held key makes a mode change busy, because the press was armed under the old mode. The arm
  // itself is left as it was.
  EXPECT_EQ(quorvel::testing::code_of([&] { controller.set_guide_mode(lock, 1, "dictation"); }), "SESSION_BUSY");
  EXPECT_EQ(snapshot.stage, kArming);
  // Leaving, by contrast, is not refused. It clears the arm and the press and takes the epoch to
  // 3.
  EXPECT_EQ(controller.leave_guide(lock, 1), std::nullopt);
  EXPECT_EQ(snapshot.stage, kIdle);
  EXPECT_FALSE(controller.arm);
  EXPECT_FALSE(controller.pressed_at);
  EXPECT_EQ(controller.input_epoch, 3u);
  // At 400ms the hold would be long enough, so it is the dropped arm that refuses it.
  EXPECT_EQ(controller.reserve_start(lock, arm, t0 + 400ms), std::nullopt) << "the hold finds its arm gone";
}

// A practice run can be completed only while the Snapshot shows its non-blank, completed result.
TEST_F(ControllerTest, APracticeResultIsAvailableOnlyWhenShownCompletedAndNotBlank) {
  // The question is always about session 3. The first row meets the conditions and each later one
  // breaks a single condition, so a failure points at the check that is missing. The white space
  // row includes U+3000, the ideographic space, so blankness covers more than ASCII.
  const struct {
    const char* name;
    std::uint64_t practice;
    std::uint64_t task;
    std::uint64_t result;
    std::uint8_t stage;
    std::optional<std::string> text;
    bool available;
  } cases[] = {
      {"completed with text", 3, 3, 3, kCompleted, std::string(" hello "), true},
      {"ended in an error", 3, 3, 3, kError, std::string("hello"), false},
      {"white space only", 3, 3, 3, kCompleted, std::string(" \n\t\u3000"), false},
      {"no text", 3, 3, 3, kCompleted, std::nullopt, false},
      {"another session is shown", 3, 5, 3, kCompleted, std::string("hello"), false},
      {"the result is another's", 3, 3, 0, kCompleted, std::string("hello"), false},
      {"another practice run", 4, 3, 3, kCompleted, std::string("hello"), false},
  };
  for (const auto& c : cases) {
    snapshot.onboarding_test_session = c.practice;
    snapshot.task_version = c.task;
    snapshot.result_version = c.result;
    snapshot.stage = c.stage;
    snapshot.final_text = c.text;
    EXPECT_EQ(controller.practice_result_available(lock, 3), c.available) << c.name;
  }
}

TEST_F(ControllerTest, DismissingAPracticeResultClearsItButKeepsTheTaskShown) {
  snapshot.onboarding_test_session = 3;
  snapshot.task_version = 3;
  snapshot.result_version = 3;
  snapshot.stage = kCompleted;
  snapshot.final_text = "hello";
  snapshot.partial_text = "hel";
  snapshot.error_code = "INSERTION_DEFERRED";
  snapshot.delivery_evidence = DeliveryEvidence::Failed;
  // A full copy, so that the comparisons below also catch a change in a field that this test does
  // not name.
  Snapshot before = snapshot;
  // Only the session that the snapshot holds as its test session can be dismissed, and 4 is not
  // it.
  controller.dismiss_practice_result(lock, 4);
  EXPECT_EQ(snapshot, before) << "another session's dismissal changes nothing";

  controller.dismiss_practice_result(lock, 3);
  // The expected state is built from the copy by resetting the fields that belong to the result.
  // The task version is left at 3 on purpose.
  before.onboarding_test_session.reset();
  before.final_text.reset();
  before.partial_text.reset();
  before.error_code.reset();
  before.result_version = 0;
  before.stage = kIdle;
  before.delivery_evidence = DeliveryEvidence::NotAttempted;
  EXPECT_EQ(snapshot, before);
}

// Leaving cancels a practice run that still runs (the caller does) and clears one that ended.
TEST_F(ControllerTest, LeavingTheGuideHandsBackARunningPracticeAndClearsAnEndedOne) {
  (void)controller.enter_guide(lock);
  // The mode is set without moving the epoch, so the start on the next line may still name epoch
  // 1.
  snapshot.onboarding_input->mode = "dictation";
  const auto id = controller.reserve_input_start(lock, std::nullopt, 1, t0);
  ASSERT_EQ(snapshot.onboarding_test_session, id);
  install(*id);
  // The returned session tells the caller what to cancel. Leaving does not end the recording
  // itself, so the stage and the test session stay until that happens.
  EXPECT_EQ(controller.leave_guide(lock, 1), id);
  EXPECT_EQ(snapshot.onboarding_test_session, id) << "the cancel ends it";
  EXPECT_EQ(snapshot.stage, kRecording);

  Cleanup cleanup = controller.end(lock, kCompleted, std::nullopt, false);
  EXPECT_TRUE(controller.cleanup_finished(lock));
  // Puts a guide and a finished result in place by hand, so the second leave meets a practice run
  // that has ended.
  snapshot.onboarding_input = GuideInput{9, "dictation"};
  snapshot.result_version = *id;
  snapshot.final_text = "hello";
  // Nothing is running, so there is no session to hand back, and the practice result is cleared on
  // the spot.
  EXPECT_EQ(controller.leave_guide(lock, 9), std::nullopt);
  EXPECT_EQ(snapshot.onboarding_test_session, std::nullopt);
  EXPECT_EQ(snapshot.final_text, std::nullopt);
  EXPECT_EQ(snapshot.stage, kIdle);
  // As with a dismissal, the number of the last task stays on display.
  EXPECT_EQ(snapshot.task_version, *id);
}

}  // namespace
}  // namespace quorvel::session
