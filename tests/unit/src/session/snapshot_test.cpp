// The Snapshot's JSON form, the overlay state and the tray tooltip it gives, and the start sound.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <span>

#include "src/session/cue_sounds.hpp"
#include "src/session/snapshot.hpp"

namespace quorvel::session {
namespace {

// The check compares the written text, not a parsed tree, so it pins the key order and the
// presence of empty fields as well as the values. A key that moves, or that is left out when its
// optional is empty, breaks the test: empty optionals are written as null.
TEST(SnapshotJson, EveryKeyInOrderWithTheDefaults) {
  EXPECT_EQ(
      json::write(to_json(Snapshot{})),
      R"({"stage":"idle","taskVersion":0,"resultVersion":0,"lastResultVersion":null,"resultNeedsAttention":false,)"
      R"("deliveryEvidence":"notAttempted","partialText":null,"finalText":null,"errorCode":null,"inputMonitoring":false,)"
      R"("inputMonitoringEffective":false,"inputMonitoringRestartSuggested":false,"onboardingTestSession":null,)"
      R"("onboardingInput":null,"accessibility":false,"microphone":"unknown","microphoneFallback":false,)"
      R"("fallbackHotkey":"⌥Space","accountSignedIn":false,"accountDisplayName":null})");
}

TEST(SnapshotJson, StagesAboveErrorReadAsErrorAndGuideInputIsAnObject) {
  Snapshot s;
  // The stage is a plain number, so a value without a word of its own can get in; to_json must
  // still write a word, here "error".
  s.stage = 9;
  s.onboarding_input = GuideInput{4, std::nullopt};
  s.microphone = MicrophonePermission::Denied;
  const auto json = to_json(s);
  EXPECT_EQ(json["stage"], "error");
  EXPECT_EQ(json::write(json["onboardingInput"]), R"({"guideId":4,"mode":null})");
  EXPECT_EQ(json["microphone"], "denied");
}

struct OverlayCase {
  std::uint8_t stage;
  std::optional<std::string> error;
  std::optional<std::string> final_text;
  std::uint64_t result_version;
  DeliveryEvidence evidence;
  std::int32_t state;
};

TEST(OverlayStates, FollowTheStageTheResultAndItsEvidence) {
  // With the text present and version 3, the evidence decides: Confirmed gives 6, Unconfirmed 8,
  // NotAttempted 9 and Failed 7. A save error outranks Confirmed and turns 6 into 7, even when the
  // text is empty. Without text and with version 0, a completed stage falls back to 0. When idle,
  // RECORDING_CANCELLED gives 10 while ACCOUNT_REQUIRED stays at 0, so an error code alone does
  // not change the idle state.
  const OverlayCase cases[] = {
      {kIdle, "RECORDING_CANCELLED", {}, 0, DeliveryEvidence::NotAttempted, 10},
      {kIdle, "ACCOUNT_REQUIRED", {}, 0, DeliveryEvidence::NotAttempted, 0},
      {kIdle, {}, {}, 0, DeliveryEvidence::NotAttempted, 0},
      {kArming, {}, {}, 0, DeliveryEvidence::NotAttempted, 1},
      {kRecording, {}, {}, 0, DeliveryEvidence::NotAttempted, 2},
      {kDelivering, {}, {}, 0, DeliveryEvidence::NotAttempted, 5},
      {kCompleted, {}, "text", 3, DeliveryEvidence::Unconfirmed, 8},
      {kCompleted, {}, "text", 3, DeliveryEvidence::Confirmed, 6},
      {kCompleted, {}, "text", 3, DeliveryEvidence::NotAttempted, 9},
      {kCompleted, {}, "text", 3, DeliveryEvidence::Failed, 7},
      {kCompleted, "HISTORY_SAVE_FAILED", "text", 3, DeliveryEvidence::Confirmed, 7},
      {kCompleted, "LOCAL_HISTORY_AUDIO_SAVE_FAILED", {}, 3, DeliveryEvidence::Confirmed, 7},
      {kCompleted, {}, {}, 0, DeliveryEvidence::Confirmed, 0},  // the result was discarded
      {kError, "AUDIO_CAPTURE_FAILED", {}, 0, DeliveryEvidence::NotAttempted, 7},
      {200, {}, {}, 0, DeliveryEvidence::NotAttempted, 7},
  };
  for (const auto& c : cases) {
    Snapshot s;
    s.stage = c.stage;
    s.error_code = c.error;
    s.final_text = c.final_text;
    s.result_version = c.result_version;
    s.delivery_evidence = c.evidence;
    // The cast matters: a std::uint8_t streams as a character, so the stage would be unreadable in
    // a failure message.
    EXPECT_EQ(overlay_state(s), c.state) << int(c.stage) << " " << c.error.value_or("-");
  }
}

TEST(Tooltips, NameTheProductAndTheStageInEitherLanguage) {
  EXPECT_EQ(tooltip(kRecording, true), "Quorvel \u00b7 Listening");
  EXPECT_EQ(tooltip(kRecording, false), "阔维 \u00b7 正在聆听");
  EXPECT_EQ(tooltip(kFinalizingAsr, true), "Quorvel \u00b7 Finalizing recognition");
  EXPECT_EQ(tooltip(kError, false), "阔维 \u00b7 需要处理");
  // A number with no stage of its own, such as 42, must read as needing attention instead of
  // giving an empty text.
  EXPECT_EQ(tooltip(42, true), "Quorvel \u00b7 Needs attention");
}

TEST(CueSounds, AreFiftyTwoMillisecondTonesOfTheStatedShape) {
  struct Case {
    const char* name;
    std::span<const std::uint8_t> wav;
    double frequency;
    int peak;
  };
  for (const Case& c : {Case{"start", start_sound(), 770, 2782}, Case{"stop", stop_sound(), 620, 2783}}) {
    SCOPED_TRACE(c.name);
    const auto wav = c.wav;
    // 44 header bytes plus 52 ms at 48,000 samples a second and 2 bytes a sample: 2,496 samples,
    // 4,992 bytes, 5,036 in total. It is an ASSERT because the reads below use fixed offsets into
    // these bytes.
    ASSERT_EQ(wav.size(), 5036u);
    EXPECT_EQ(std::memcmp(wav.data(), "RIFF", 4), 0);
    EXPECT_EQ(std::memcmp(wav.data() + 8, "WAVEfmt ", 8), 0);
    std::uint32_t rate = 0;
    std::memcpy(&rate, wav.data() + 24, 4);
    EXPECT_EQ(rate, 48'000u);
    int peak = 0;
    int crossings = 0;
    std::int16_t first = 0, last = 0, previous = 0;
    for (std::size_t i = 44; i < wav.size(); i += 2) {
      std::int16_t sample = 0;
      std::memcpy(&sample, wav.data() + i, 2);
      peak = std::max(peak, std::abs(int(sample)));
      if (i == 44) first = sample;
      if (sample != 0) {
        // Zero samples are skipped, so a swing through an exact zero counts once, and the first
        // nonzero sample counts as no crossing. One crossing is worth 1 / 2 / 0.052, about 9.6 Hz,
        // so the tolerance of 25 below allows a miscount of two.
        if ((previous < 0) != (sample < 0) && previous != 0) ++crossings;
        previous = sample;
      }
      last = sample;
    }
    EXPECT_EQ(peak, c.peak) << "the loudest sample is the stated peak, not the peak under the envelope";
    EXPECT_EQ(first, 0) << "a smooth rise";
    EXPECT_EQ(last, 0) << "and fall";
    // Two zero crossings per period over 52 ms.
    EXPECT_NEAR(crossings / 2.0 / 0.052, c.frequency, 25);
  }
}

}  // namespace
}  // namespace quorvel::session
