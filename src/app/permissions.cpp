#include "src/app/permissions.hpp"

#include "base/failure.hpp"
#include "src/app/app_context.hpp"

namespace quorvel::system_permissions {

Snapshot check(AppContext& app) {
  MutexLock lock(app.session_state.mutex);
  app.session_state.snapshot.accessibility = app.permissions->accessibility();
  app.session_state.snapshot.input_monitoring_effective = app.permissions->input_monitoring_effective();
  app.session_state.broadcast->emit_locked(app.session_state.snapshot);
  return app.session_state.snapshot;
}

void require_shortcuts(const Snapshot& snapshot) {
  if (!snapshot.accessibility) throw Failure("ACCESSIBILITY_REQUIRED");
  if (!snapshot.input_monitoring_effective) throw Failure("SHORTCUT_LISTENER_UNAVAILABLE");
}

}  // namespace quorvel::system_permissions
