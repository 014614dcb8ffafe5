// Which windows belong to terminal emulators, told by their WM_CLASS: a terminal hands Control+V to
// the program inside it as a control character and pastes the clipboard with Control+Shift+V. One
// table of known terminals; pure, any thread.
#pragma once

#include <string_view>

namespace quorvel::native::x11 {

// Whether the WM_CLASS name or class (either may be empty) is a known terminal's, ignoring case.
bool terminal_window(std::string_view res_name, std::string_view res_class);

}  // namespace quorvel::native::x11
