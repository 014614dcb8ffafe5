// The accessibility reads the insertion target is made of, shared by the capture and by whoever
// checks a target again before acting on it. Each read is bounded by the messaging time-outs of
// InputDurations; a target that does not answer makes the read fail, never hang. Any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "native/desktop/desktop.hpp"
#include "native/input/native_input.hpp"

namespace quorvel::native {

inline constexpr const char* kSecureTextFieldRole = "AXSecureTextField";

// The focused element of `pid` on the input's desktop (the application's answer, else the
// system-wide one), only when it belongs to `pid`; it carries the element time-out. The lookup's
// reads go to the input's delivery trace.
AxRef focused_element(NativeInput& input, std::int32_t pid);
// Role or subrole says secure text field, or secure event input is on.
bool element_is_secure(Desktop& desktop, AxElement& element);
// The element's window, else the application's focused window, else null.
AxRef target_window(Desktop& desktop, std::int32_t pid, AxElement* element, const InputDurations& durations);
// The selected range when both its location and length are 0 or more.
std::optional<TextRange> selected_range_read(AxElement& element, AxStatus* status);

}  // namespace quorvel::native
