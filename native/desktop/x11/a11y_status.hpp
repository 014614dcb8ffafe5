// Whether the desktop's accessibility is on: the accessibility bus launcher (org.a11y.Bus on the
// session bus) answers and its org.a11y.Status.IsEnabled property is true. Each call opens its own
// connection to the session bus named by the environment (never an autolaunched one), so a probe sees
// the bus of this moment. Any thread; each call waits at most `timeout` per bus request.
#pragma once

#include <chrono>

namespace quorvel::native::x11 {

inline constexpr std::chrono::milliseconds kA11yStatusTimeout{2000};

// True only when the launcher answered and accessibility is enabled.
bool a11y_enabled(std::chrono::milliseconds timeout = kA11yStatusTimeout);
// Turns accessibility on as the desktop's settings would (IsEnabled set to true); true when it is on
// afterwards.
bool enable_a11y(std::chrono::milliseconds timeout = kA11yStatusTimeout);

}  // namespace quorvel::native::x11
