// One entry of the dictation history (`HistoryRecord`) with its retained recording's lifecycle and
// the last failed history action, their compact camelCase JSON in a fixed key order, and the two
// constructors of a dictation and an AI request. Plain values; no I/O apart from the clock and the
// random id; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "core/output_guard.hpp"
#include "core/request.hpp"
#include "src/runtime/clock.hpp"
#include "src/settings/document.hpp"
#include "src/styles/styles.hpp"

namespace quorvel::history {

inline constexpr std::string_view kRowKind = "history_v1";
inline constexpr std::string_view kLegacyRowKind = "history";

inline constexpr std::string_view kDefaultEventType = "dictation";
inline constexpr std::string_view kDefaultStatus = "completed";

namespace event_type {
inline constexpr std::string_view kDictation = "dictation";
inline constexpr std::string_view kAssist = "assist";
}  // namespace event_type

namespace status {
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kProcessing = "processing";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kInterrupted = "interrupted";
}  // namespace status

namespace phase {
inline constexpr std::string_view kAsr = "asr";
inline constexpr std::string_view kText = "text";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kInterrupted = "interrupted";
inline constexpr std::string_view kDeleting = "deleting";
}  // namespace phase

namespace asset_state {
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kUnavailable = "unavailable";
}  // namespace asset_state

inline constexpr std::string_view kAudioImportOperation = "audio_import";
inline constexpr std::string_view kAiRequestFailed = "AI_REQUEST_FAILED";
inline constexpr std::string_view kTaskInterrupted = "HISTORY_TASK_INTERRUPTED";
// Where a record is required but none was found.
inline constexpr std::string_view kResultUnavailable = "HISTORY_RESULT_UNAVAILABLE";

// Recorded audio is 16 kHz mono 16-bit PCM: 32 bytes a millisecond.
inline constexpr std::uint64_t kBytesPerMillisecond = 32;

struct RecordingLifecycle {
  std::string task_id;     // the dictation session id in decimal
  std::string attempt_id;  // version-4 UUID naming this capture attempt
  std::int64_t permission_epoch = 0;
  std::string phase;
  std::string asset_state;
  std::string asset_name;  // "<record id>.<attempt id>.wav"
  std::uint64_t duration_ms = 0;
  std::optional<std::string> audio_error;
  std::optional<std::string> delivery;
  friend bool operator==(const RecordingLifecycle&, const RecordingLifecycle&) = default;
};

struct HistoryAttempt {
  std::string operation;  // "retranscribe", "optimize" or "regenerate"
  std::string error_code;
  friend bool operator==(const HistoryAttempt&, const HistoryAttempt&) = default;
};

// One recognised segment of a transcribed audio file.
struct FileSource {
  std::uint64_t start_sample = 0;
  std::uint64_t end_sample = 0;
  std::string requested_model;
  std::string effective_model;
  std::string protocol;
  std::string language;
  std::string route;
  std::string billing_owner;
  std::optional<std::string> provider_id;
  friend bool operator==(const FileSource&, const FileSource&) = default;
};

// What the processing after a recording noted about the session.
struct SessionOutcome {
  std::optional<std::string> asr_fallback_code;  // the stream failure after which the whole recording was uploaded
  std::optional<murmelin_core::MobileDictationResponse> text_result;
  std::optional<std::string> processing_failure;
};

struct HistoryRecord {
  std::string id;
  std::int64_t created_at = 0;  // Unix seconds
  std::optional<std::string> recognition_text;
  std::string final_text;
  std::optional<murmelin_core::DictationLanguage> recognition_language;
  std::optional<murmelin_core::OutputLanguage> output_language;
  std::optional<std::string> asr_model;
  std::optional<murmelin_core::CleanupLevel> cleanup_level;
  std::optional<murmelin_core::StyleSelection> style;
  std::optional<murmelin_core::ProcessingPath> processing_path;
  std::optional<std::string> processing_model;
  std::optional<std::string> policy_version;
  std::optional<murmelin_core::GuardVerdict> guard_verdict;
  std::optional<murmelin_core::FallbackReason> fallback_reason;
  std::optional<std::string> processing_failure;
  std::optional<std::string> asr_fallback_reason;
  bool legacy = false;
  std::string event_type{kDefaultEventType};
  std::string status{kDefaultStatus};
  std::optional<std::string> operation;
  std::optional<std::string> instruction;
  std::optional<std::string> error_summary;
  std::optional<std::string> preview;
  std::optional<std::string> audio_path;
  std::optional<RecordingLifecycle> recording;
  std::optional<HistoryAttempt> last_attempt;
  std::optional<styles::AppIdentity> target_application;
  std::optional<styles::StyleResolution> style_resolution;
  std::vector<FileSource> audio_import_sources;

  // A dictation: the texts, the languages, speech model and clean-up level of the settings, the
  // style, and the processing notes of the session.
  static HistoryRecord capture(std::string recognition_text, std::string final_text,
                               const settings::DictationSettings& settings, murmelin_core::StyleSelection style,
                               const SessionOutcome& outcome, const runtime::Clock& clock = runtime::Clock::system());
  // An AI request on text.
  static HistoryRecord assist(std::string source_text, std::optional<std::string> result_text,
                              std::optional<std::string> operation, std::optional<std::string> instruction, bool failed,
                              const runtime::Clock& clock = runtime::Clock::system());

  friend bool operator==(const HistoryRecord&, const HistoryRecord&) = default;
};

// "<id>.<attempt id>.wav", the name of a record's retained recording.
std::string asset_name(std::string_view id, std::string_view attempt_id);

// Compact JSON, keys in declaration order.
std::string to_text(const HistoryRecord& record);
json::Ordered to_json(const HistoryRecord& record);
// Exactly one JSON object (white space around it allowed); throws "JSON_INVALID: <detail>" for
// anything else, a repeated key, a missing required key, a wrong type or an unknown enumeration name.
HistoryRecord from_text(std::string_view text);
// As from_text, into `out` (all of it replaced; unspecified after a failure), for a caller that
// keeps records in place.
void read_text(std::string_view text, HistoryRecord& out);
// JSON null gives none; an object gives a record read as above.
std::optional<HistoryRecord> optional_from_json(const json::Value& value);

}  // namespace quorvel::history

namespace quorvel::json {

template <>
struct Record<history::RecordingLifecycle> {
  using L = history::RecordingLifecycle;
  static constexpr auto fields = std::make_tuple(
      field("taskId", &L::task_id), field("attemptId", &L::attempt_id), field("permissionEpoch", &L::permission_epoch),
      field("phase", &L::phase), field("assetState", &L::asset_state), field("assetName", &L::asset_name),
      field("durationMs", &L::duration_ms), field("audioError", &L::audio_error), field("delivery", &L::delivery));
};

template <>
struct Record<history::HistoryAttempt> {
  using A = history::HistoryAttempt;
  static constexpr auto fields = std::make_tuple(field("operation", &A::operation), field("errorCode", &A::error_code));
};

template <>
struct Record<history::FileSource> {
  using S = history::FileSource;
  static constexpr auto fields =
      std::make_tuple(field("startSample", &S::start_sample), field("endSample", &S::end_sample),
                      field("requestedModel", &S::requested_model), field("effectiveModel", &S::effective_model),
                      field("protocol", &S::protocol), field("language", &S::language), field("route", &S::route),
                      field("billingOwner", &S::billing_owner), field("providerId", &S::provider_id));
};

template <>
struct Record<history::HistoryRecord> {
  using R = history::HistoryRecord;
  static constexpr auto fields = std::make_tuple(
      field("id", &R::id), field("createdAt", &R::created_at), field("recognitionText", &R::recognition_text),
      field("finalText", &R::final_text), field("recognitionLanguage", &R::recognition_language),
      field("outputLanguage", &R::output_language), field("asrModel", &R::asr_model),
      field("cleanupLevel", &R::cleanup_level), field("style", &R::style), field("processingPath", &R::processing_path),
      field("processingModel", &R::processing_model), field("policyVersion", &R::policy_version),
      field("guardVerdict", &R::guard_verdict), field("fallbackReason", &R::fallback_reason),
      field("processingFailure", &R::processing_failure), field("asrFallbackReason", &R::asr_fallback_reason),
      field("legacy", &R::legacy), field("eventType", &R::event_type, kDefaulted),
      field("status", &R::status, kDefaulted), field("operation", &R::operation), field("instruction", &R::instruction),
      field("errorSummary", &R::error_summary), field("preview", &R::preview), field("audioPath", &R::audio_path),
      field("recording", &R::recording, kOmitWhenAbsent), field("lastAttempt", &R::last_attempt, kOmitWhenAbsent),
      field("targetApplication", &R::target_application, kOmitWhenAbsent),
      field("styleResolution", &R::style_resolution, kOmitWhenAbsent),
      field("audioImportSources", &R::audio_import_sources, kDefaulted | kOmitWhenEmpty));
};

}  // namespace quorvel::json
