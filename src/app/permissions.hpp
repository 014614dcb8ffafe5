// The system permissions: the permission states of the Snapshot refreshed from the desktop's probes
// (the full check, which may start the key tap, and the light refresh of the three preflight values),
// the requests, the desktop's settings for a source, the context permissions and the test custom
// shortcuts need. Every operation takes the session-state mutex itself, never across a probe that
// may prompt or start the tap; call them without holding it. Failures are the bare codes named below.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "src/app/session_state.hpp"
#include "src/app/surfaces.hpp"
#include "src/reference_context/reference_context.hpp"

namespace quorvel {
struct AppContext;
}

namespace quorvel::system_permissions {

// The program's probes: the native layer's.
std::unique_ptr<PermissionProbe> native_permissions();

// Refreshes the five permission fields (the key tap started only when a session could start now),
// broadcasts the Snapshot and answers a copy of it.
Snapshot check(AppContext& app);

// "ACCESSIBILITY_REQUIRED" without Accessibility, else "SHORTCUT_LISTENER_UNAVAILABLE" without an
// effective key listener.
void require_shortcuts(const Snapshot& snapshot);

// Accessibility and screen recording, read fresh.
reference_context::Permissions context_permissions(AppContext& app);
// Asks for "accessibility" or "screenRecording", then reads both; any other source is
// "CONTEXT_PERMISSION_INVALID" and asks nothing.
reference_context::Permissions request_context_permission(AppContext& app, std::string_view source);

// Asks for input monitoring where that can help: "ACCESSIBILITY_REQUIRED", "SESSION_BUSY",
// "INPUT_MONITORING_NOT_GRANTED" (the settings were opened) or "PERMISSION_SETTINGS_OPEN_FAILED".
Snapshot request_input_monitoring(AppContext& app);

// The settings pane (QV_PANE_*) of "inputMonitoring", "accessibility" or "microphone"; any other
// source is "PERMISSION_SOURCE_INVALID".
std::int32_t settings_pane(std::string_view source);
// Opens that pane; "PERMISSION_SETTINGS_OPEN_FAILED" when it could not be opened.
void open_settings(AppContext& app, std::int32_t pane);

// The light refresh with the account fields, without a broadcast.
Snapshot current_snapshot(AppContext& app);
// The request, then the light refresh with the account fields, broadcast; answers the copy.
Snapshot request_accessibility(AppContext& app);
Snapshot request_microphone(AppContext& app);

}  // namespace quorvel::system_permissions
