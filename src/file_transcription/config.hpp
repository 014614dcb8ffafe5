// The configuration a file task runs under and its identity: what of it matters for
// recognition as a canonical JSON document, its SHA-256 fingerprint, the configuration that belongs
// to a segment, the provenance of each recognised segment, and the retry preview that tells the user
// what a retry would do. Pure functions apart from capture_config, which reads the store; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "src/file_transcription/route.hpp"
#include "src/file_transcription/task.hpp"
#include "src/history/record.hpp"
#include "src/storage/local_store.hpp"

namespace quorvel::file_transcription {

inline constexpr std::string_view kTaskStateInvalid = "FILE_TASK_STATE_INVALID";
inline constexpr std::string_view kCompletedSegmentsNotPrefix = "FILE_COMPLETED_SEGMENTS_NOT_PREFIX";
// The error code of a task whose last segment's recognition connection was not released.
inline constexpr std::string_view kReleaseUnconfirmed = "ASR_CONNECTION_RELEASE_UNCONFIRMED";

// The configuration in force now: validate_file_route of `settings` (its code thrown), then the
// user's vocabulary pairs and snippet entries read from the store (its failure thrown).
FileConfig capture_config(const storage::LocalStore& store, const settings::DictationSettings& settings,
                          const ProviderHosts& hosts);

// "zh", "en" or "auto", as the file provenance and the task list write a recognition language.
std::string_view short_language(murmelin_core::DictationLanguage language);

// Copies of the task's own settings, vocabulary and snippet entries.
FileConfig config_of(const FileTask& task);
// Replaces those three of the task by copies of the configuration's; nothing else changes.
void apply_config(const FileConfig& config, FileTask& task);
// The configuration a segment was planned under: config_epochs[epoch] when that exists, else the
// initial configuration when set, else the task's own.
FileConfig config_for_segment(const FileTask& task, std::optional<std::uint64_t> epoch);

// The seven keys that decide recognition: billingOwner, language, model, provider (null, or its
// baseUrl, id, model, protocol and timeoutSeconds), replacements, route and vocabulary.
json::Value identity(const FileConfig& config);
// The identity as compact JSON with every object's keys in byte order.
std::string canonical_identity(const FileConfig& config);
// SHA-256 of the canonical identity, 64 lower-case hexadecimal digits.
std::string fingerprint(const FileConfig& config);

// One provenance record per segment with text, in segment order, each from the configuration that
// segment was planned under.
std::vector<history::FileSource> sources(const FileTask& task);

struct RetryPreview {
  std::string current_model;
  std::string current_billing_owner;
  bool config_changed = false;
  std::uint64_t completed_segments = 0;
  bool requires_new_job = false;  // every segment has text: only a new task can run it again
  bool billing_uncertain = false;
  bool may_charge_again = false;
  std::string config_fingerprint;
  friend bool operator==(const RetryPreview&, const RetryPreview&) = default;
};

// What retrying `task` under `current` would do. Throws "FILE_TASK_STATE_INVALID" (not failed,
// blocked for quota or billing-uncertain; replaced already; every segment done but not by a failure
// that may be repeated), "FILE_SEGMENT_BOUNDARY_INVALID" (segments that do not start at 0 and
// overlap in order) or "FILE_COMPLETED_SEGMENTS_NOT_PREFIX" (a segment with text after one without).
RetryPreview retry_preview(const FileTask& task, const FileConfig& current);

}  // namespace quorvel::file_transcription

namespace quorvel::json {

template <>
struct Record<file_transcription::RetryPreview> {
  using P = file_transcription::RetryPreview;
  static constexpr auto fields = std::make_tuple(
      field("currentModel", &P::current_model), field("currentBillingOwner", &P::current_billing_owner),
      field("configChanged", &P::config_changed), field("completedSegments", &P::completed_segments),
      field("requiresNewJob", &P::requires_new_job), field("billingUncertain", &P::billing_uncertain),
      field("mayChargeAgain", &P::may_charge_again), field("configFingerprint", &P::config_fingerprint));
};

}  // namespace quorvel::json
