// The limits of the text model for long-text processing and one planned unit of it, shared by the
// planner and the text routes' unit exchange. Plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvel::long_text {

struct LongTextLimits {
  std::uint64_t max_payload_bytes = 0;
  std::uint64_t max_output_tokens = 0;
  std::uint64_t max_timeout_seconds = 0;
  friend bool operator==(const LongTextLimits&, const LongTextLimits&) = default;
};

struct LongTextUnit {
  std::string system;
  std::string text;
  std::size_t start = 0;  // byte offsets of the unit's source in the transcript
  std::size_t end = 0;
  std::uint64_t max_tokens = 0;  // the answer estimate
  std::uint64_t timeout_seconds = 0;
};

}  // namespace quorvel::long_text

#include <string_view>

#include "base/json.hpp"

namespace quorvel::long_text {

// The request body the service route sends for a unit, keys in byte order:
// {"long_text":{"max_tokens","timeout_seconds","version":1},"model","system","text"}.
json::Value service_body(std::string_view model, const LongTextUnit& unit);

}  // namespace quorvel::long_text
