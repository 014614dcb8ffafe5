#include "src/app/permissions.hpp"

#include "base/failure.hpp"
#include "src/app/app_context.hpp"
#include "src/session/session.hpp"

namespace quorvel::system_permissions {

namespace {

// With the session-state mutex held.
Snapshot probe_and_broadcast(AppContext& app) {
  app.session_state.snapshot.accessibility = app.permissions->accessibility();
  app.session_state.snapshot.input_monitoring_effective = app.permissions->input_monitoring_effective();
  app.session_state.broadcast->emit_locked(app.session_state.snapshot);
  return app.session_state.snapshot;
}

}  // namespace

Snapshot check(AppContext& app) {
  if (app.dictation) {
    // The session's own probes give the microphone's state (and the key listener's).
    session::SessionLock lock(app.dictation->session_mutex());
    app.dictation->refresh_permissions(lock);
    return probe_and_broadcast(app);
  }
  MutexLock lock(app.session_state.mutex);
  return probe_and_broadcast(app);
}

void require_shortcuts(const Snapshot& snapshot) {
  if (!snapshot.accessibility) throw Failure("ACCESSIBILITY_REQUIRED");
  if (!snapshot.input_monitoring_effective) throw Failure("SHORTCUT_LISTENER_UNAVAILABLE");
}

}  // namespace quorvel::system_permissions
