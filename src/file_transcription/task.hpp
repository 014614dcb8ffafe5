// The file task: one audio file (or retained history recording) being transcribed, with its
// segments, the configuration it runs under and its status; the stored JSON of a task (22 keys in a
// fixed order, read strictly) and its sealed row. Plain values; pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "core/request.hpp"
#include "src/entries/entries.hpp"
#include "src/file_transcription/task_rows.hpp"
#include "src/history/record.hpp"
#include "src/settings/document.hpp"

namespace quorvel::file_transcription {

using entries::LocalEntry;
using murmelin_core::VocabularyEvidence;

inline constexpr std::string_view kTaskDataInvalid = "FILE_TASK_DATA_INVALID";
// Segments that do not cover the audio in order, each overlapping its predecessor.
inline constexpr std::string_view kSegmentBoundaryInvalid = "FILE_SEGMENT_BOUNDARY_INVALID";
// The name shown for a task made from a history recording.
inline constexpr std::string_view kHistoryRecordingName = "历史录音";
inline constexpr std::string_view kNormalizedAudioName = "normalized.pcm";
// The longest audio a task takes: 24 hours.
inline constexpr std::uint64_t kMaxDurationMs = 86'400'000;

// Declaration order is the stored numbering.
enum class TaskStatus {
  Preparing,
  Queued,
  Transcribing,
  Completed,
  Failed,
  Cancelled,
  BlockedQuota,
  AwaitingConsent,
  BillingUncertain,
};

// One stretch of the normalized audio, in 16 kHz samples [start, end), and its recognition.
struct Segment {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::optional<std::string> text;  // present once recognised
  bool in_flight = false;           // a request was sent and not yet answered
  bool uncertain = false;           // a cloud request may have been billed without a kept result
  std::optional<std::string> effective_model;
  std::optional<std::uint64_t> epoch;  // index into the task's config_epochs
  friend bool operator==(const Segment&, const Segment&) = default;
};

// The configuration a task runs under: the whole settings document, the vocabulary pairs and the
// user's snippet entries.
struct FileConfig {
  settings::DictationSettings settings;
  std::vector<VocabularyEvidence> vocabulary;
  std::vector<LocalEntry> replacements;
  friend bool operator==(const FileConfig&, const FileConfig&) = default;
};

struct FileTask {
  std::optional<history::HistoryRecord> history_base;  // the record this task's result updates
  std::optional<std::uint64_t> history_session;        // milliseconds since the epoch, when queued from history
  std::string id;                                      // lower-case hyphenated UUID; row id and folder name
  std::string file_name;
  std::string source_copy;  // "source." + "wav", "mp3", "m4a" or "aac"
  std::uint64_t duration_ms = 0;
  std::int64_t created_at = 0;  // Unix seconds
  std::optional<std::int64_t> completed_at;
  TaskStatus status = TaskStatus::Preparing;
  settings::DictationSettings settings;
  std::vector<VocabularyEvidence> vocabulary;
  std::vector<LocalEntry> replacements;
  std::vector<Segment> segments;  // in audio order
  std::optional<std::string> result;
  std::optional<std::string> error_code;
  std::optional<std::string> billing_owner;
  std::optional<FileConfig> initial_config;
  std::vector<FileConfig> config_epochs;  // oldest first
  std::string config_fingerprint;
  std::optional<std::string> replacement_job_id;
  bool history_linked = false;
  bool needs_replan = false;
  friend bool operator==(const FileTask&, const FileTask&) = default;
};

// A task's stored body: exactly one JSON object with the record's rules (a missing required key, a
// wrong type, an unknown status, a repeated key or any text after the object make it unreadable:
// "FILE_TASK_DATA_INVALID"); keys it does not know are skipped.
FileTask read_task(std::string_view body);
// The compact JSON of the 22 keys in their order, absent values as null.
std::string write_task(const FileTask& task);

// The row that stores `task`: its id, file name (the title sealed at the first write), creation time
// and body.
file_transcription::FileTaskRow task_row(const FileTask& task);
// Writes the tasks (and, when `consent` is set, the cloud consent) in one transaction; the store's
// failure leaves nothing written.
void save_tasks(const storage::LocalStore& store, std::span<const FileTask> tasks, bool consent);

// The wall clock in whole seconds since the epoch: the stamps of the task records.
std::int64_t unix_seconds_now();

}  // namespace quorvel::file_transcription

namespace quorvel::json {

template <>
struct EnumNames<file_transcription::TaskStatus> {
  static constexpr std::array<std::string_view, 9> names{"preparing",    "queued",          "transcribing",
                                                         "completed",    "failed",          "cancelled",
                                                         "blockedQuota", "awaitingConsent", "billingUncertain"};
};

template <>
struct Record<file_transcription::Segment> {
  using S = file_transcription::Segment;
  static constexpr auto fields = std::make_tuple(
      field("start", &S::start), field("end", &S::end), field("text", &S::text), field("inFlight", &S::in_flight),
      field("uncertain", &S::uncertain), field("effectiveModel", &S::effective_model), field("epoch", &S::epoch));
};

template <>
struct Record<file_transcription::FileConfig> {
  using C = file_transcription::FileConfig;
  static constexpr auto fields = std::make_tuple(field("settings", &C::settings), field("vocabulary", &C::vocabulary),
                                                 field("replacements", &C::replacements));
};

template <>
struct Record<file_transcription::FileTask> {
  using T = file_transcription::FileTask;
  static constexpr auto fields = std::make_tuple(
      field("historyBase", &T::history_base), field("historySession", &T::history_session), field("id", &T::id),
      field("fileName", &T::file_name), field("sourceCopy", &T::source_copy), field("durationMs", &T::duration_ms),
      field("createdAt", &T::created_at), field("completedAt", &T::completed_at), field("status", &T::status),
      field("settings", &T::settings), field("vocabulary", &T::vocabulary), field("replacements", &T::replacements),
      field("segments", &T::segments), field("result", &T::result), field("errorCode", &T::error_code),
      field("billingOwner", &T::billing_owner), field("initialConfig", &T::initial_config),
      field("configEpochs", &T::config_epochs, kDefaulted),
      field("configFingerprint", &T::config_fingerprint, kDefaulted), field("replacementJobId", &T::replacement_job_id),
      field("historyLinked", &T::history_linked, kDefaulted), field("needsReplan", &T::needs_replan, kDefaulted));
};

}  // namespace quorvel::json
