/*
 * Builds history records for a dictation or an AI request and turns records into JSON text and
 * back. Both builders start from one helper that sets a random id and the current time, then fill
 * in the fields their kind of entry has; the others keep the defaults of the struct. Reading tries
 * a quick reader first and falls back to a full parse, so a caller sees one result whichever path
 * was taken. No state is kept between calls.
 */
#include "src/history/record.hpp"

#include <chrono>

#include "base/json_plain_reader.hpp"
#include "base/uuid.hpp"

namespace quorvel::history {
namespace {

HistoryRecord fresh(const runtime::Clock& clock) {
  HistoryRecord record;
  record.id = uuid::hyphenated(uuid::random_v4());
  record.created_at = runtime::unix_seconds(clock);
  return record;
}

}  // namespace

HistoryRecord HistoryRecord::capture(std::string recognition_text, std::string final_text,
                                     const settings::DictationSettings& settings, murmelin_core::StyleSelection style,
                                     const SessionOutcome& outcome, const runtime::Clock& clock) {
  HistoryRecord record = fresh(clock);
  record.recognition_text = std::move(recognition_text);
  record.final_text = std::move(final_text);
  record.asr_model = settings.asr_model;
  record.recognition_language = settings.recognition_language;
  record.output_language = settings.output_language;
  record.cleanup_level = settings.cleanup_level;
  record.style = style;
  record.asr_fallback_reason = outcome.asr_fallback_code;
  // A text result wins over a failure: with both present the path comes from the result, and the
  // failure is still recorded below. With neither, the processing path stays absent.
  if (outcome.text_result) {
    const auto& result = *outcome.text_result;
    record.processing_model = result.processing_model;
    record.policy_version = result.policy_version;
    record.guard_verdict = result.guard_verdict;
    record.processing_path = result.processing_path;
    record.fallback_reason = result.fallback_reason;
  } else if (outcome.processing_failure) {
    record.processing_path = murmelin_core::ProcessingPath::RawFallback;
  }
  record.processing_failure = outcome.processing_failure;
  record.event_type = std::string(event_type::kDictation);
  record.status = std::string(status::kCompleted);
  return record;
}

HistoryRecord HistoryRecord::assist(std::string source_text, std::optional<std::string> result_text,
                                    std::optional<std::string> operation, std::optional<std::string> instruction,
                                    bool failed, const runtime::Clock& clock) {
  HistoryRecord record = fresh(clock);
  // Must run before source_text is moved away on the next line. An empty result counts as no
  // result here, so a result of "" previews the source text.
  record.preview = result_text && !result_text->empty() ? *result_text : source_text;
  record.recognition_text = std::move(source_text);
  // An absent result and an empty one both end up as "", so final_text alone cannot tell them
  // apart.
  record.final_text = result_text.value_or(std::string());
  record.event_type = std::string(event_type::kAssist);
  record.status = std::string(failed ? status::kFailed : status::kCompleted);
  if (failed) record.error_summary = std::string(kAiRequestFailed);
  record.operation = std::move(operation);
  record.instruction = std::move(instruction);
  return record;
}

std::string asset_name(std::string_view id, std::string_view attempt_id) {
  std::string name;
  // The 5 is the joining dot plus ".wav": two 36-character ids give a name of 77 characters.
  name.reserve(id.size() + attempt_id.size() + 5);
  name.append(id).append(".").append(attempt_id).append(".wav");
  return name;
}

json::Ordered to_json(const HistoryRecord& record) { return json::encode(record); }

std::string to_text(const HistoryRecord& record) { return json::to_text(record); }

std::optional<HistoryRecord> optional_from_json(const json::Value& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_object()) json::detail::wrong_type(value, "an object");
  return json::decode<HistoryRecord>(value);
}

void read_text(std::string_view text, HistoryRecord& out) {
  // Records as this program writes them are read without a tree; anything else takes the strict path.
  out = json::read_start<HistoryRecord>();
  if (json::read_plain(text, out)) return;
  const json::Value value = json::parse(text);
  if (!value.is_object()) json::detail::wrong_type(value, "an object");
  // Replaces the whole record, so nothing the quick reader may already have stored in `out`
  // survives into the strict result.
  out = json::decode<HistoryRecord>(value);
}

HistoryRecord from_text(std::string_view text) {
  HistoryRecord record;
  read_text(text, record);
  return record;
}

}  // namespace quorvel::history
