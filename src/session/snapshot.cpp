/*
 * Turns the session's Snapshot into the JSON, the overlay code and the tooltip text that the user
 * interface reads. Enum values serve directly as indexes into the constant name tables, so a table
 * and its enum must change together and keep the same order. Stage names and labels go through one
 * clamp that sends an unknown stage to the error entry. No state is kept here and no lock is
 * taken.
 */
#include "src/session/snapshot.hpp"

#include <array>

namespace quorvel::session {
namespace {

constexpr std::array<std::string_view, 8> kStageNames = {"idle",       "arming",     "recording", "finalizingAsr",
                                                         "processing", "delivering", "completed", "error"};
constexpr std::array<std::string_view, 4> kEvidenceNames = {"notAttempted", "confirmed", "unconfirmed", "failed"};
constexpr std::array<std::string_view, 3> kMicrophoneNames = {"unknown", "granted", "denied"};

struct Label {
  std::string_view chinese;
  std::string_view english;
};
// Row n belongs to stage n, as in kStageNames: stage 2 is "recording" there and "正在聆听" /
// "Listening" here.
constexpr std::array<Label, 8> kLabels = {{{"就绪", "Ready"},
                                           {"准备录音", "Preparing"},
                                           {"正在聆听", "Listening"},
                                           {"正在完成识别", "Finalizing recognition"},
                                           {"文字处理", "Processing text"},
                                           {"等待交付", "Delivering"},
                                           {"已完成", "Completed"},
                                           {"需要处理", "Needs attention"}}};

// An empty optional becomes JSON null instead of a missing key, so a reader can rely on the key
// being there.
template <class T>
json::Ordered optional_value(const std::optional<T>& value) {
  if (!value) return nullptr;
  return *value;
}

// The stage travels as a plain integer, so it can lie outside the enum. Stage 4 stays 4, while 7
// and a stray 12 both give 7, the last row of the tables.
std::size_t stage_index(std::uint8_t stage) noexcept { return stage < kError ? stage : kError; }

}  // namespace

std::string_view stage_name(std::uint8_t stage) noexcept { return kStageNames[stage_index(stage)]; }

std::string_view microphone_name(MicrophonePermission permission) noexcept {
  return kMicrophoneNames[static_cast<std::size_t>(permission)];
}

json::Ordered to_json(const Snapshot& s) {
  json::Ordered out = json::Ordered::object();
  out["stage"] = stage_name(s.stage);
  out["taskVersion"] = s.task_version;
  out["resultVersion"] = s.result_version;
  out["lastResultVersion"] = optional_value(s.last_result_version);
  out["resultNeedsAttention"] = s.result_needs_attention;
  out["deliveryEvidence"] = kEvidenceNames[static_cast<std::size_t>(s.delivery_evidence)];
  out["partialText"] = optional_value(s.partial_text);
  out["finalText"] = optional_value(s.final_text);
  out["errorCode"] = optional_value(s.error_code);
  out["inputMonitoring"] = s.input_monitoring;
  out["inputMonitoringEffective"] = s.input_monitoring_effective;
  out["inputMonitoringRestartSuggested"] = s.input_monitoring_restart_suggested;
  out["onboardingTestSession"] = optional_value(s.onboarding_test_session);
  // No guide gives null. A guide without a mode still gives an object, with only its mode null, so
  // the two cases stay apart.
  if (s.onboarding_input) {
    json::Ordered guide = json::Ordered::object();
    guide["guideId"] = s.onboarding_input->guide_id;
    guide["mode"] = optional_value(s.onboarding_input->mode);
    out["onboardingInput"] = std::move(guide);
  } else {
    out["onboardingInput"] = nullptr;
  }
  out["accessibility"] = s.accessibility;
  out["microphone"] = microphone_name(s.microphone);
  out["microphoneFallback"] = s.microphone_fallback;
  out["fallbackHotkey"] = s.fallback_hotkey;
  out["accountSignedIn"] = s.account_signed_in;
  out["accountDisplayName"] = optional_value(s.account_display_name);
  return out;
}

// Stages 1 to 5 are their own overlay codes; the idle, completed and error stages need the other
// fields to choose one. An unset error code compares unequal to a string, so plain idle gives 0.
std::int32_t overlay_state(const Snapshot& s) noexcept {
  if (s.stage == kIdle) return s.error_code == kRecordingCancelled ? 10 : 0;
  if (s.stage <= kDelivering) return s.stage;
  if (s.stage == kCompleted) {
    if (!s.final_text && s.result_version == 0) return 0;
    // Tested before the evidence, so a failed save shows 7 even when the delivery was confirmed.
    if (s.error_code == "HISTORY_SAVE_FAILED" || s.error_code == "LOCAL_HISTORY_AUDIO_SAVE_FAILED") return 7;
    switch (s.delivery_evidence) {
      case DeliveryEvidence::NotAttempted: return 9;
      case DeliveryEvidence::Confirmed: return 6;
      case DeliveryEvidence::Unconfirmed: return 8;
      case DeliveryEvidence::Failed: return 7;
    }
  }
  // Reached by the error stage and by a stage above it.
  return 7;
}

std::string tooltip(std::uint8_t stage, bool english) {
  const Label& label = kLabels[stage_index(stage)];
  std::string out(english ? "Quorvel" : "阔维");
  out += " \u00b7 ";
  out += english ? label.english : label.chinese;
  return out;
}

}  // namespace quorvel::session
