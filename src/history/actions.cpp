/*
 * Checks whether a stored record can be run again, builds the record that replaces it after a run,
 * and builds the event that reports the result. Nothing here writes to a store: records come in by
 * const reference and the results are new values.
 */
#include "src/history/actions.hpp"

#include "base/text.hpp"

namespace quorvel::history {
namespace {

constexpr std::size_t kPreviewCharacters = 160;

bool present_text(const std::optional<std::string>& text) { return text && !text::is_blank(*text); }

// Advances by whole decoded characters, so the cut never splits one: 160 two-byte characters keep
// 320 bytes. A shorter text is returned whole.
std::string first_characters(const std::string& text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t taken = 0; at < text.size() && taken < count; ++taken) at += text::decode_at(text, at).length;
  return text.substr(0, at);
}

}  // namespace

std::optional<std::string> validate_action(const HistoryRecord& record, HistoryAction action,
                                           std::string_view text_model) {
  const std::string unavailable = "HISTORY_SOURCE_UNAVAILABLE";
  if (record.legacy) return unavailable;
  switch (action) {
    case HistoryAction::Retranscribe:
      if (record.event_type != event_type::kDictation || !record.audio_path) return unavailable;
      // Returns past the text model check below, so a disabled text model does not stop a
      // retranscription.
      return std::nullopt;
    case HistoryAction::Optimize:
      if (record.event_type != event_type::kDictation || !present_text(record.recognition_text)) return unavailable;
      break;
    case HistoryAction::Regenerate:
      // The recognised text only has to be present and may be blank; the instruction must have
      // content.
      if (record.event_type != event_type::kAssist || !record.recognition_text || !present_text(record.instruction))
        return unavailable;
      break;
  }
  if (text_model == "disabled") return std::string("TEXT_MODEL_DISABLED");
  return std::nullopt;
}

HistoryRecord replacement_record(const HistoryRecord& read, std::string text, const HistoryRecord* rerun) {
  HistoryRecord out = read;
  // Has to come before the next line, which moves the text away.
  out.preview = first_characters(text, kPreviewCharacters);
  out.final_text = std::move(text);
  out.status = std::string(status::kCompleted);
  out.error_summary.reset();
  out.last_attempt.reset();
  if (out.recording) {
    out.recording->phase = std::string(phase::kCompleted);
    out.recording->delivery = "notAttempted";
  }
  // Without a rerun the copied processing fields stay as they were, the old processing failure
  // included.
  if (rerun) {
    out.processing_path = rerun->processing_path;
    out.processing_model = rerun->processing_model;
    out.policy_version = rerun->policy_version;
    out.guard_verdict = rerun->guard_verdict;
    out.fallback_reason = rerun->fallback_reason;
    out.processing_failure.reset();
    out.output_language = rerun->output_language;
    out.style = rerun->style;
    out.style_resolution = rerun->style_resolution;
  }
  return out;
}

json::Ordered action_event(std::string_view id, std::uint64_t session, HistoryAction action,
                           const std::optional<std::string>& error_code) {
  json::Ordered out = json::Ordered::object();
  out["id"] = id;
  out["session"] = session;
  out["operation"] = json::enum_name(action);
  out["status"] = error_code ? "failed" : "completed";
  out["errorCode"] = error_code ? json::Ordered(*error_code) : json::Ordered(nullptr);
  return out;
}

}  // namespace quorvel::history
