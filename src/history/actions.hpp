// What a history action needs from the history itself: the three actions with their words, the
// check that a record can be run again by one of them, the replacement record of a successful run
// and the payload of its "quorvel://history-action" event. Pure values; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "src/history/record.hpp"

namespace quorvel::history {

inline constexpr std::string_view kHistoryActionEvent = "quorvel://history-action";

enum class HistoryAction : std::uint8_t { Retranscribe = 0, Optimize = 1, Regenerate = 2 };

// Nothing when `action` may run on `record` under the settings' text model `text_model`, else the
// code: "HISTORY_SOURCE_UNAVAILABLE" (a legacy record, the wrong kind, no recording, a blank
// source or instruction) or "TEXT_MODEL_DISABLED" (optimize and regenerate with "disabled").
std::optional<std::string> validate_action(const HistoryRecord& record, HistoryAction action,
                                           std::string_view text_model);

// A copy of `read` with the new text (and its first 160 characters as the preview), completed,
// without an error summary or a last attempt; a recording lifecycle shows "completed" and
// "notAttempted". An optimisation passes `rerun`, the record HistoryRecord::capture made of the new
// run with its style resolution: its processing fields, output language, style and style
// resolution replace the old ones, and the old processing failure goes.
HistoryRecord replacement_record(const HistoryRecord& read, std::string text, const HistoryRecord* rerun);

// {"id","session","operation","status","errorCode"}: "completed" with a null code, or "failed".
json::Ordered action_event(std::string_view id, std::uint64_t session, HistoryAction action,
                           const std::optional<std::string>& error_code);

}  // namespace quorvel::history

namespace quorvel::json {
template <>
struct EnumNames<history::HistoryAction> {
  static constexpr std::array<std::string_view, 3> names = {"retranscribe", "optimize", "regenerate"};
};
}  // namespace quorvel::json
