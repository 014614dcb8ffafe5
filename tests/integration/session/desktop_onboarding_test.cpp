// The onboarding guide on the real Linux desktop, started as the program starts: the guide entered
// and set to the hold key through the commands, the hold key held with XTest for less and for more
// than the hold while espeak-ng's digits play into a virtual microphone, the practice text arriving
// in the guide with no history record and no insertion, the page's state events in order, and a
// hold cut short by leaving the guide, whose late start never reaches the page.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "src/app/invoke.hpp"
#include "src/app/permissions.hpp"
#include "tests/support/desktop_dictation.hpp"
#include "tests/support/recording_events.hpp"

namespace quorvel::testing {
namespace {

class DesktopOnboardingTest : public ::testing::Test {
 protected:
  DesktopOnboardingTest() {
    desktop.change_settings([](settings::DictationSettings& s) {
      s.asr_model = "localZipformer";
      s.text_model = "disabled";
    });
    auto recording = std::make_unique<RecordingEvents>();
    events = recording.get();
    desktop.app().events = std::move(recording);
    (void)system_permissions::check(desktop.app());
  }

  std::string answer(std::string_view name, const json::Ordered& args = json::Ordered::object()) {
    return json::write(commands::Invoker(registry, &desktop.app()).invoke(name, json::write(args)).value);
  }
  std::uint64_t enter_hold_key_guide() {
    const auto entered = commands::Invoker(registry, &desktop.app()).invoke("enter_onboarding_input", "{}");
    EXPECT_TRUE(entered.ok) << json::write(entered.value);
    const std::uint64_t id = entered.value["guideId"].get<std::uint64_t>();
    EXPECT_EQ(answer("set_onboarding_input_mode", {{"guideId", id}, {"mode", "fn"}}), "null");
    return id;
  }
  // The stage names of the state events the page received, without repeats.
  std::vector<std::string> stages_seen() {
    std::vector<std::string> out;
    for (const auto& payload : events->payloads(session::kStateEvent)) {
      const std::string stage = json::parse(payload)["stage"].get<std::string>();
      if (out.empty() || out.back() != stage) out.push_back(stage);
    }
    return out;
  }

  DesktopDictation desktop{true};
  commands::CommandRegistry registry = commands::application_commands();
  RecordingEvents* events = nullptr;
};

TEST_F(DesktopOnboardingTest, AHeldKeyPractisesADictationThatStaysInTheGuide) {
  const std::uint64_t guide = enter_hold_key_guide();
  desktop.tap_hold_key_while_playing(spoken_digits());
  EXPECT_EQ(desktop.snapshot().task_version, 0u) << "a tap inside the hold starts nothing";

  const DictationTimes times = desktop.dictate(spoken_digits(), std::chrono::seconds(0));
  ASSERT_TRUE(times.ended) << desktop.describe();
  const session::Snapshot done = desktop.snapshot();
  EXPECT_EQ(done.stage, session::kCompleted) << desktop.describe();
  EXPECT_EQ(done.onboarding_test_session, done.task_version);
  EXPECT_EQ(done.result_version, done.task_version);
  ASSERT_TRUE(done.final_text);
  EXPECT_NE(done.final_text->find("TWO"), std::string::npos) << *done.final_text;
  EXPECT_EQ(done.delivery_evidence, session::DeliveryEvidence::NotAttempted) << "nothing is inserted";
  ASSERT_TRUE(done.onboarding_input);
  EXPECT_EQ(done.onboarding_input->guide_id, guide);
  EXPECT_TRUE(DesktopDictation::wait_for([&] {
    const auto states = events->payloads(session::kStateEvent);
    return !states.empty() && json::parse(states.back())["stage"] == "completed";
  })) << "the page hears the completed practice run";
  EXPECT_TRUE(history::list_history(desktop.app().store).empty()) << "a practice run leaves no record";

  // What the page saw, in order: the tap's arm, then one run from its arm to its result.
  const std::vector<std::string> seen = stages_seen();
  const auto at = [&](const char* name) { return std::find(seen.begin(), seen.end(), name) - seen.begin(); };
  ASSERT_LT(at("recording"), static_cast<std::ptrdiff_t>(seen.size())) << ::testing::PrintToString(seen);
  EXPECT_LT(at("arming"), at("recording")) << ::testing::PrintToString(seen);
  EXPECT_LT(at("recording"), at("completed")) << ::testing::PrintToString(seen);
  const auto last = json::parse(events->payloads(session::kStateEvent).back());
  EXPECT_EQ(json::write(last["onboardingInput"]), R"({"guideId":)" + std::to_string(guide) + R"(,"mode":"fn"})");
  EXPECT_EQ(last["onboardingTestSession"], done.task_version);

  EXPECT_EQ(answer("complete_onboarding_test", {{"session", done.task_version}}), "null");
  EXPECT_EQ(answer("get_onboarding_state"), R"({"state":"completed"})");
  EXPECT_EQ(answer("leave_onboarding_input", {{"guideId", guide}}), "null");
  EXPECT_TRUE(events->payloads(session::kGuideErrorEvent).empty());
}

TEST_F(DesktopOnboardingTest, LeavingTheGuideMidHoldCancelsThePracticeRun) {
  std::uint64_t guide = enter_hold_key_guide();
  desktop.hold_key(true);
  ASSERT_TRUE(desktop.wait_snapshot([](const session::Snapshot& s) { return s.stage == session::kRecording; }))
      << desktop.describe();
  EXPECT_EQ(answer("leave_onboarding_input", {{"guideId", guide}}), "null");
  ASSERT_TRUE(desktop.wait_snapshot([](const session::Snapshot& s) { return s.stage == session::kIdle; }))
      << desktop.describe();
  EXPECT_EQ(desktop.snapshot().error_code, std::string(session::kRecordingCancelled));
  desktop.hold_key(false);
  ASSERT_TRUE(desktop.app().dictation->wait_settled(std::chrono::seconds(30)));

  // A press whose hold would start after the guide was left: its stale start stays unheard.
  guide = enter_hold_key_guide();
  desktop.hold_key(true);
  ASSERT_TRUE(desktop.wait_snapshot([](const session::Snapshot& s) { return s.stage == session::kArming; }))
      << desktop.describe();
  EXPECT_EQ(answer("leave_onboarding_input", {{"guideId", guide}}), "null");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the hold's start has found the guide gone
  desktop.hold_key(false);
  EXPECT_EQ(desktop.snapshot().stage, session::kIdle);
  EXPECT_TRUE(events->payloads(session::kGuideErrorEvent).empty()) << "the stale start is not reported";
  EXPECT_TRUE(history::list_history(desktop.app().store).empty());
}

}  // namespace
}  // namespace quorvel::testing
