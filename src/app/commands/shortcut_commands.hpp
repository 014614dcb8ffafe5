// The settings screen's shortcut capture and launch-at-login commands. capture_shortcut opens a
// capture in the shortcut engine under the settings, session-state and shortcut mutexes, waits for
// the reply holding none of them, then stores the captured binding through the settings save; it
// blocks its thread for up to the reply timeout (the command hands it to the blocking pool). The launch-at-login
// commands take no lock.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "src/shortcuts/binding.hpp"

namespace quorvel {

struct AppContext;

namespace commands {
class CommandRegistry;
}

namespace shortcut_commands {

inline constexpr std::string_view kCaptureReadyEvent = "quorvel://shortcut-capture-ready";

struct CaptureDurations {
  std::chrono::milliseconds reply_timeout{30000};
};

// The answer {"settings","errorCode","cancelled"} once the capture opened. Fails before that with
// "HOTKEY_CAPTURE_SESSION_INVALID", "SESSION_BUSY", "ACCESSIBILITY_REQUIRED",
// "SHORTCUT_LISTENER_UNAVAILABLE" or "HOTKEY_CAPTURE_IN_PROGRESS".
json::Ordered capture_shortcut(AppContext& app, const std::string& session_id, shortcuts::ShortcutTarget target,
                               const CaptureDurations& durations = {});

// Ends the capture named exactly `session_id`, if it is still waiting.
void cancel_shortcut_capture(AppContext& app, std::string_view session_id);

// "LAUNCH_AT_LOGIN_APPROVAL_REQUIRED" or "LAUNCH_AT_LOGIN_UPDATE_FAILED" when the change did not hold.
void set_launch_at_login(bool enabled);

void register_shortcut_commands(commands::CommandRegistry& registry, const CaptureDurations& durations = {});

}  // namespace shortcut_commands
}  // namespace quorvel
