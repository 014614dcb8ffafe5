// Accessibility elements of the Linux desktop through AT-SPI (libatspi): applications by process id,
// their focused element (a Collection match on the FOCUSED state) and active window, roles in the
// system's names ("password text" is "AXSecureTextField"), editability and the selected range
// converted from code points to UTF-16 units. Every call runs under one process-wide AT-SPI mutex with
// the element's messaging time-out; a call that times out answers nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "native/desktop/desktop.hpp"

namespace quorvel::native::x11 {

// Connects to the accessibility bus once; false when there is none.
bool atspi_available();
// The application element of `pid`, or null.
AxRef atspi_application(std::int32_t pid, std::chrono::milliseconds timeout);
// The system-wide element: its focused element is that of the application owning `active_pid`.
AxRef atspi_system_wide(std::int32_t active_pid, std::chrono::milliseconds timeout);

// The children of an element of this tree (one reference each), at most `limit`; empty when it has
// none, is of another tree or does not answer within its messaging time-out.
std::vector<AxRef> atspi_children(AxElement& element, std::size_t limit);

struct ScreenExtents {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
};
// The element's extents in screen coordinates (a window's include the window manager's frame), or
// nothing.
std::optional<ScreenExtents> atspi_extents(AxElement& element);

// UTF-16 units of the first `code_points` code points of the UTF-8 `text` (the whole text when it is
// shorter).
std::int64_t utf16_units_of_prefix(std::string_view text, std::int64_t code_points) noexcept;

}  // namespace quorvel::native::x11
