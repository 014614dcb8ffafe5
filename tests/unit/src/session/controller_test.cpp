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
  std::shared_ptr<const protected_audio::ProtectedAudio> stop() override { return nullptr; }
};

class ControllerTest : public ::testing::Test {
 protected:
  ControllerTest() : controller(snapshot, [this] { ++capsule_hides; }) {}

  // Installs a recorder for the reserved session, as the recording start does.
  void install(std::uint64_t id) {
    std::unique_ptr<audio::Capture> recorder = std::make_unique<StubCapture>();
    std::optional<streaming::StreamingAsrSession> stream;
    std::optional<insertion::OwnedTarget> target;
    controller.install_capture(lock, id, recorder, stream, target);
  }

  // Ends the session and runs nothing of its clean-up but the count.
  void end_and_settle(std::uint8_t outcome) {
    Cleanup cleanup = controller.end(lock, outcome, std::nullopt, false);
    EXPECT_TRUE(controller.cleanup_finished(lock));
  }

  Instant t0 = Instant{} + 1h;
  Mutex mutex;
  SessionLock lock{mutex};
  Snapshot snapshot;
  int capsule_hides = 0;
  Controller controller;
};

TEST_F(ControllerTest, ATapDropsTheArmAndUsesNoSessionId) {
  const auto arm = controller.arm_fn(lock, t0);
  ASSERT_TRUE(arm);
  EXPECT_EQ(snapshot.stage, kArming);
  EXPECT_FALSE(controller.release_fn(lock));
  EXPECT_EQ(snapshot.stage, kIdle);
  EXPECT_EQ(controller.reserve_start(lock, arm, t0 + 400ms), std::nullopt) << "the late hold start finds its arm stale";
  EXPECT_EQ(controller.session, 0u);
  EXPECT_EQ(snapshot.task_version, 0u);
}

TEST_F(ControllerTest, AHoldCommitsAtOneHundredEightyMilliseconds) {
  const auto arm = controller.arm_fn(lock, t0);
  ASSERT_TRUE(arm);
  EXPECT_EQ(controller.reserve_start(lock, arm, t0 + 179'999'999ns), std::nullopt);
  EXPECT_EQ(controller.reserve_start(lock, arm, t0 - 1s), std::nullopt)
      << "a clock that went backwards counts as no time";
  const auto id = controller.reserve_start(lock, arm, t0 + 180ms);
  ASSERT_EQ(id, 1u);
  EXPECT_TRUE(controller.hold_committed);
  EXPECT_EQ(controller.hold_session, 1u);
  EXPECT_EQ(snapshot.task_version, 1u);
  EXPECT_EQ(capsule_hides, 1);
  install(1);
  EXPECT_EQ(snapshot.stage, kRecording);
  EXPECT_TRUE(controller.release_fn(lock)) << "the release of the committed hold stops its recording";
  EXPECT_FALSE(controller.release_fn(lock)) << "a second release finds no press";
}

TEST_F(ControllerTest, ASecondPressWithoutReleaseIsNotArmed) {
  ASSERT_TRUE(controller.arm_fn(lock, t0));
  EXPECT_EQ(controller.arm_fn(lock, t0 + 10ms), std::nullopt);
}

TEST_F(ControllerTest, AnotherKeyDisarmsButLeavesACommittedHold) {
  const auto arm = controller.arm_fn(lock, t0);
  controller.other_fn_key(lock);
  EXPECT_EQ(snapshot.stage, kIdle);
  EXPECT_EQ(controller.reserve_start(lock, arm, t0 + 1s), std::nullopt);

  const auto second = controller.arm_fn(lock, t0 + 2s);
  ASSERT_TRUE(controller.reserve_start(lock, second, t0 + 3s));
  install(controller.session);
  controller.other_fn_key(lock);
  EXPECT_TRUE(controller.hold_committed);
  EXPECT_EQ(snapshot.stage, kRecording);
}

TEST_F(ControllerTest, TheHotKeyTakesTheArmOverAndTheReleaseDoesNotStopIt) {
  const auto arm = controller.arm_fn(lock, t0);
  const auto id = controller.reserve_start(lock, std::nullopt, t0 + 50ms);
  ASSERT_EQ(id, 1u);
  EXPECT_EQ(controller.hold_session, std::nullopt);
  install(*id);
  EXPECT_FALSE(controller.release_fn(lock));
  EXPECT_EQ(controller.reserve_start(lock, arm, t0 + 1s), std::nullopt);
  EXPECT_EQ(controller.escape_fn(lock), std::make_pair(false, std::uint64_t{1}))
      << "no committed hold: Escape is not ours";
}

TEST_F(ControllerTest, EscapeDuringACommittedHoldReportsItsSession) {
  const auto arm = controller.arm_fn(lock, t0);
  const auto id = controller.reserve_start(lock, arm, t0 + 200ms);
  install(*id);
  const std::uint64_t token = controller.arm_token;
  EXPECT_EQ(controller.escape_fn(lock), std::make_pair(true, *id));
  EXPECT_FALSE(controller.hold_committed);
  EXPECT_GT(controller.arm_token, token);
  EXPECT_FALSE(controller.release_fn(lock)) << "the press is gone";
}

TEST_F(ControllerTest, AStartWhileRecordingIsRefusedSilently) {
  const auto id = controller.reserve_start(lock, std::nullopt, t0);
  install(*id);
  EXPECT_EQ(controller.reserve_start(lock, std::nullopt, t0 + 1s), std::nullopt);
  EXPECT_EQ(controller.session, *id);
}

TEST_F(ControllerTest, GuideInputRefusesStartsWithoutItsEpoch) {
  const GuideInput guide = controller.enter_guide(lock);
  EXPECT_EQ(guide.guide_id, 1u);
  EXPECT_EQ(
      quorvel::testing::code_of([&] { (void)controller.reserve_input_start(lock, std::nullopt, std::nullopt, t0); }),
      "ONBOARDING_INPUT_STALE");
  EXPECT_EQ(quorvel::testing::code_of([&] { (void)controller.reserve_input_start(lock, std::nullopt, 1, t0); }),
            "ONBOARDING_INPUT_STALE")
      << "no mode chosen yet";
  snapshot.onboarding_input->mode = "dictation";
  EXPECT_EQ(quorvel::testing::code_of([&] { (void)controller.reserve_input_start(lock, std::nullopt, 0, t0); }),
            "ONBOARDING_INPUT_STALE");
  EXPECT_EQ(controller.reserve_input_start(lock, std::nullopt, 1, t0), 1u);
  EXPECT_EQ(snapshot.onboarding_test_session, 1u);
  EXPECT_EQ(quorvel::testing::code_of([&] { (void)controller.enter_guide(lock); }), "SESSION_BUSY");
}

TEST_F(ControllerTest, EndsCountTheirCleanUpsAndTheNextStartWaitsForThem) {
  const auto id = controller.reserve_start(lock, std::nullopt, t0);
  install(*id);
  Cleanup first = controller.end(lock, kError, std::string("MICROPHONE_UNAVAILABLE"), false);
  EXPECT_TRUE(first.recorder);
  EXPECT_EQ(snapshot.stage, kError);
  EXPECT_EQ(snapshot.error_code, "MICROPHONE_UNAVAILABLE");
  EXPECT_EQ(controller.session, *id + 1) << "every late result of the ended session is stale";
  Cleanup second = controller.end(lock, kIdle, std::nullopt, false);
  EXPECT_EQ(controller.cleanup_pending, 2u);
  EXPECT_FALSE(controller.can_start(lock));
  EXPECT_TRUE(controller.cleanup_finished(lock));
  EXPECT_FALSE(controller.can_start(lock));
  EXPECT_TRUE(controller.cleanup_finished(lock));
  EXPECT_TRUE(controller.can_start(lock));
  EXPECT_EQ(snapshot.error_code, std::nullopt) << "the cancel of a resting controller clears the code";
}

TEST_F(ControllerTest, AnEndWithTheTargetKeptLeavesItForTheNextReservation) {
  controller.result_target.emplace();
  Cleanup kept = controller.end(lock, kCompleted, std::nullopt, true);
  EXPECT_FALSE(kept.result_target);
  EXPECT_TRUE(controller.result_target);
  EXPECT_TRUE(controller.cleanup_finished(lock));
  ASSERT_TRUE(controller.reserve_start(lock, std::nullopt, t0));
  EXPECT_FALSE(controller.result_target);
}

// These used to wrap the counter or abort the process; now a debug build stops at the assertion and
// a release build refuses the step.
TEST_F(ControllerTest, ACleanUpWithNonePendingNeverWrapsTheCounter) {
  EXPECT_DEBUG_DEATH(
      {
        EXPECT_FALSE(controller.cleanup_finished(lock));
        EXPECT_EQ(controller.cleanup_pending, 0u);
      },
      "");
}

TEST_F(ControllerTest, AnInstallationOutsideItsReservationFailsTheStartWithACode) {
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
  EXPECT_FALSE(controller.succeed(lock, *id, "early", true)) << "still recording";
  snapshot.stage = kDelivering;
  EXPECT_FALSE(controller.succeed(lock, *id + 1, "other", true)) << "another session";
  controller.settings.ui_language = "en-US";
  auto cleanup = controller.succeed(lock, *id, "  Hello there ", false);
  ASSERT_TRUE(cleanup);
  EXPECT_EQ(snapshot.stage, kCompleted);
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
    snapshot.last_result_version = 3;
    snapshot.result_version = 7;
    snapshot.final_text = c.text;
    snapshot.onboarding_test_session = c.onboarding;
    controller.retain_result(lock);
    EXPECT_FALSE(controller.retained) << c.name;
    EXPECT_EQ(snapshot.last_result_version, 3u) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::session
