// A text the native layer answered (a malloc'ed, NUL-terminated char* the caller owns), taken into a
// std::string and released with qv_free_bytes. Any thread.
#pragma once

#include <optional>
#include <string>

namespace quorvel::platform {

// The text, or nothing for a null answer; `text` is released either way.
std::optional<std::string> take_native_text(char* text);

}  // namespace quorvel::platform
