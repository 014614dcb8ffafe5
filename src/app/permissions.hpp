// The permission states in the Snapshot: refreshed from the probes and broadcast, and the test that
// custom shortcuts need. check() takes the session-state mutex itself; call it without holding it.
#pragma once

#include "src/app/session_state.hpp"

namespace quorvel {
struct AppContext;
}

namespace quorvel::system_permissions {

// Refreshes the permission states under the session-state mutex, broadcasts the Snapshot and
// answers a copy of it.
Snapshot check(AppContext& app);

// "ACCESSIBILITY_REQUIRED" without Accessibility, else "SHORTCUT_LISTENER_UNAVAILABLE" without an
// effective key listener.
void require_shortcuts(const Snapshot& snapshot);

}  // namespace quorvel::system_permissions
