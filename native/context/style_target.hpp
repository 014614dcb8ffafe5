// The style target: which application is frontmost, as the JSON answer of qv_style_target, read
// from a Desktop. Runs on the caller's thread; blocks at most for one bounded window-title read.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "native/desktop/desktop.hpp"

namespace quorvel::native {

struct StyleTargetLimits {
  std::chrono::milliseconds accessibility_timeout{150};
  std::size_t title_utf16_units = 4096;
};

// The answer text, or nothing when there is no usable frontmost application, it changed while the
// answer was built, or the answer cannot be serialised.
std::optional<std::string> style_target_json(Desktop& desktop, bool include_browser_title,
                                             const StyleTargetLimits& limits = {});

}  // namespace quorvel::native
