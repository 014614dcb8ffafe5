// The style context of the frontmost application, read from the native layer's style-target answer.
// Blocks the caller for one synchronous native call; no state of its own; any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "base/json.hpp"
#include "src/styles/styles.hpp"

namespace quorvel::styles {

// The JSON value of a native answer, or nothing for null or text that does not parse. Takes
// ownership of `native_text` and releases it with qv_free_bytes.
std::optional<json::Value> take_style_json(char* native_text);

// Detects the frontmost application and its style category; `expected_pid`, when given, must be the
// frontmost process. Never fails: anything unusable gives no application and "other".
styles::TargetStyleContext style_context(std::optional<std::int32_t> expected_pid, bool include_title);

}  // namespace quorvel::styles
