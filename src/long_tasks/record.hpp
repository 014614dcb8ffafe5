// The journal record of one dictation (`long_tasks::Record`): its settings copy, phase, audio
// progress, confirmed segments and text outputs, with the JSON form every reader and writer of
// the journal shares and the text limit a change must respect. Plain values; no locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "src/settings/document.hpp"

namespace quorvel::long_tasks {

inline constexpr std::string_view kRowKind = "long_task_v2";

// Bytes allowed in `raw`, and separately in all `text_outputs` together.
inline constexpr std::size_t kTextLimit = 1'048'576;

namespace phase {
inline constexpr std::string_view kCapturing = "capturing";
inline constexpr std::string_view kRecognized = "recognized";
inline constexpr std::string_view kTextInFlight = "textInFlight";
inline constexpr std::string_view kTextPending = "textPending";
inline constexpr std::string_view kTextComplete = "textComplete";
inline constexpr std::string_view kDeliveryClaimed = "deliveryClaimed";
inline constexpr std::string_view kFailed = "failed";
}  // namespace phase

struct ConfirmedSegment {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string model;
  std::string text;
  friend bool operator==(const ConfirmedSegment&, const ConfirmedSegment&) = default;
};

struct Record {
  std::string id;
  std::optional<std::string> history_id;
  std::int64_t created_at = 0;  // Unix seconds
  settings::DictationSettings settings;
  std::string phase{phase::kCapturing};
  std::uint64_t captured = 0;
  std::uint64_t submitted = 0;
  std::uint64_t confirmed = 0;
  bool billing_uncertain = false;
  std::string raw;
  std::vector<ConfirmedSegment> segments;
  std::vector<std::string> text_outputs;
  bool delivery_claimed = false;

  friend bool operator==(const Record&, const Record&) = default;
};

// True when neither `raw` nor the sum of the `text_outputs` exceeds kTextLimit.
bool within_text_limit(const Record& record) noexcept;

// Compact JSON with the keys in declaration order; the reader takes every key but `history_id`
// as required, ignores unknown keys and refuses repeated ones ("JSON_INVALID: <detail>").
std::string to_text(const Record& record);
Record from_text(std::string_view text);

}  // namespace quorvel::long_tasks

namespace quorvel::json {

template <>
struct Record<long_tasks::ConfirmedSegment> {
  using S = long_tasks::ConfirmedSegment;
  static constexpr auto fields = std::make_tuple(field("start", &S::start), field("end", &S::end),
                                                 field("model", &S::model), field("text", &S::text));
};

template <>
struct Record<long_tasks::Record> {
  using R = long_tasks::Record;
  static constexpr auto fields = std::make_tuple(
      field("id", &R::id), field("history_id", &R::history_id), field("created_at", &R::created_at),
      field("settings", &R::settings), field("phase", &R::phase), field("captured", &R::captured),
      field("submitted", &R::submitted), field("confirmed", &R::confirmed),
      field("billing_uncertain", &R::billing_uncertain), field("raw", &R::raw), field("segments", &R::segments),
      field("text_outputs", &R::text_outputs), field("delivery_claimed", &R::delivery_claimed));
};

}  // namespace quorvel::json
