// Accessibility elements of the Linux desktop through AT-SPI (libatspi): applications by process id,
// their focused element (a Collection match on the FOCUSED state) and active window, roles in the
// system's names ("password text" is "AXSecureTextField"), editability and the selected range
// converted from code points to UTF-16 units. Every call runs under one process-wide AT-SPI mutex with
// the element's messaging time-out; a call that times out answers nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "native/desktop/desktop.hpp"

namespace quorvel::native::x11 {

// Connects to the accessibility bus once; false when there is none.
bool atspi_available();
// The application element of `pid`, or null.
AxRef atspi_application(std::int32_t pid, std::chrono::milliseconds timeout);
// The system-wide element: its focused element is that of the application owning `active_pid`.
AxRef atspi_system_wide(std::int32_t active_pid, std::chrono::milliseconds timeout);

// UTF-16 units of the first `code_points` code points of the UTF-8 `text` (the whole text when it is
// shorter).
std::int64_t utf16_units_of_prefix(std::string_view text, std::int64_t code_points) noexcept;

}  // namespace quorvel::native::x11
