// The state the dictation session shows: the Snapshot (the page's "quorvel://mac-state" payload, the
// tray tooltip and the overlay state are all derived from it), its JSON form and the pure mappings
// from it. Plain values; the owner guards a Snapshot with the session mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace quorvel::session {

// The session phase, which is the Snapshot's stage.
enum Stage : std::uint8_t {
  kIdle = 0,
  kArming = 1,
  kRecording = 2,
  kFinalizingAsr = 3,
  kProcessing = 4,
  kDelivering = 5,
  kCompleted = 6,
  kError = 7,
};

enum class DeliveryEvidence : std::uint8_t { NotAttempted = 0, Confirmed = 1, Unconfirmed = 2, Failed = 3 };
enum class MicrophonePermission : std::uint8_t { Unknown = 0, Granted = 1, Denied = 2 };

inline constexpr std::string_view kRecordingCancelled = "RECORDING_CANCELLED";
inline constexpr std::string_view kDefaultFallbackHotkey = "\u2325Space";

struct GuideInput {
  std::uint64_t guide_id = 0;
  std::optional<std::string> mode;  // "fn" or "dictation"
  friend bool operator==(const GuideInput&, const GuideInput&) = default;
};

struct Snapshot {
  std::uint8_t stage = kIdle;
  std::uint64_t task_version = 0;
  std::uint64_t result_version = 0;
  std::optional<std::uint64_t> last_result_version;
  bool result_needs_attention = false;
  DeliveryEvidence delivery_evidence = DeliveryEvidence::NotAttempted;
  std::optional<std::string> partial_text;
  std::optional<std::string> final_text;
  // A code only, never a library's message or a path.
  std::optional<std::string> error_code;
  bool input_monitoring = false;
  bool input_monitoring_effective = false;
  bool input_monitoring_restart_suggested = false;
  std::optional<std::uint64_t> onboarding_test_session;
  std::optional<GuideInput> onboarding_input;
  bool accessibility = false;
  MicrophonePermission microphone = MicrophonePermission::Unknown;
  bool microphone_fallback = false;
  std::string fallback_hotkey{kDefaultFallbackHotkey};
  bool account_signed_in = false;
  std::optional<std::string> account_display_name;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

std::string_view stage_name(std::uint8_t stage) noexcept;
// "unknown", "granted" or "denied".
std::string_view microphone_name(MicrophonePermission permission) noexcept;
// The compact JSON object, every key present, in the order of the fields above.
json::Ordered to_json(const Snapshot& snapshot);

// The overlay state code (0..10) the Snapshot shows.
std::int32_t overlay_state(const Snapshot& snapshot) noexcept;
// "阔维 · 正在聆听", or "Quorvel · Listening" when `english`.
std::string tooltip(std::uint8_t stage, bool english);

}  // namespace quorvel::session
