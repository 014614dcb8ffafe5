/*
 * Turns the native style-target answer into JSON and passes it to target_context, which treats a
 * missing value as an undetected target.
 */
#include "src/styles/style_context.hpp"

#include <string>

#include "native/qv.h"

namespace quorvel::styles {

std::optional<json::Value> take_style_json(char* native_text) {
  if (!native_text) return std::nullopt;
  // Copied first, because the buffer is released before the parse.
  const std::string text(native_text);
  qv_free_bytes(native_text);
  try {
    return json::parse(text);
  } catch (const Failure&) { return std::nullopt; }
}

styles::TargetStyleContext style_context(std::optional<std::int32_t> expected_pid, bool include_title) {
  return styles::target_context(take_style_json(qv_style_target(include_title ? 1 : 0)), expected_pid);
}

}  // namespace quorvel::styles
