/*
 * Reads the system permissions through the application's PermissionProbe and writes them into the
 * shared Snapshot under the session-state mutex. check does the full reading, including the key
 * tap, while refresh_locked renews the plain values and the account and leaves the tap's fields
 * alone. Both end by letting an existing dictation session put in its own microphone reading. The
 * request functions ask the system first and then refresh, so the Snapshot they answer shows what
 * was read after the request.
 */
#include "src/app/permissions.hpp"

#include "base/failure.hpp"
#include "native/qv.h"
#include "src/account/runtime.hpp"
#include "src/app/app_context.hpp"
#include "src/session/session.hpp"

namespace quorvel::system_permissions {
namespace {

class NativePermissions final : public PermissionProbe {
 public:
  std::uint32_t input_monitoring_status(bool allow_tap_start) override {
    return qv_check_input_monitoring(allow_tap_start);
  }
  bool input_monitoring() override { return qv_preflight_input_monitoring(); }
  bool accessibility() override { return qv_preflight_accessibility(); }
  std::int32_t microphone_status() override { return qv_microphone_status(); }
  bool screen_recording() override { return qv_preflight_screen_recording(); }
  bool request_input_monitoring() override { return qv_request_input_monitoring(); }
  bool request_accessibility() override { return qv_request_accessibility(); }
  void request_microphone() override { qv_request_microphone(); }
  void request_screen_recording() override { static_cast<void>(qv_request_screen_recording()); }
  bool open_settings(std::int32_t pane) override { return qv_open_permission_settings(pane); }
};

// Any status other than authorized or denied, such as one not yet decided, becomes Unknown.
session::MicrophonePermission microphone_permission(std::int32_t status) {
  switch (status) {
    case QV_MICROPHONE_AUTHORIZED: return session::MicrophonePermission::Granted;
    case QV_MICROPHONE_DENIED: return session::MicrophonePermission::Denied;
    default: return session::MicrophonePermission::Unknown;
  }
}

// Answers for this moment only: the mutex is released on return, so a session may start before the
// caller acts on it.
bool can_start(AppContext& app) {
  MutexLock lock(app.session_state.mutex);
  return app.session_state.controller->can_start();
}

// A session reads the microphone, and the account when `with_account`, through its own seams (in the
// program the same calls as the application's; the session's tests script them): with a session, its
// values stand.
void refresh_from_session(AppContext& app, bool with_account)
    QV_REQUIRES(app.session_state.mutex) QV_NO_THREAD_SAFETY_ANALYSIS {
  // Without a session, the values the caller has just written stay.
  if (!app.dictation) return;
  // The session's mutex is the session-state mutex, held here.
  const session::SessionLock lock(app.dictation->session_mutex(), session::SessionLock::Adopt{});
  Snapshot& snapshot = app.session_state.snapshot;
  // The session's refresh may write these two fields as well. They are saved and put back so that
  // the values from the application's probe stand, and what remains of the session's refresh is
  // the rest, such as the microphone.
  const bool input_monitoring = snapshot.input_monitoring;
  const bool accessibility = snapshot.accessibility;
  app.dictation->refresh_permissions(lock);
  if (with_account) app.dictation->publish_account(lock);
  snapshot.input_monitoring = input_monitoring;
  snapshot.accessibility = accessibility;
}

// The three preflight values and the account fields; the tap's fields and errorCode stay.
void refresh_locked(AppContext& app) QV_REQUIRES(app.session_state.mutex) {
  Snapshot& snapshot = app.session_state.snapshot;
  snapshot.input_monitoring = app.permissions->input_monitoring();
  snapshot.accessibility = app.permissions->accessibility();
  snapshot.microphone = microphone_permission(app.permissions->microphone_status());
  const account::PublishedAccount account = account::published_account(app.gateway);
  snapshot.account_signed_in = account.signed_in;
  snapshot.account_display_name = account.display_name;
  // Must follow the assignments above, or they would overwrite the session's microphone and
  // account values.
  refresh_from_session(app, true);
}

Snapshot refreshed_snapshot(AppContext& app) {
  MutexLock lock(app.session_state.mutex);
  refresh_locked(app);
  // Sent with the mutex still held, so the broadcast and the returned copy show the same state.
  app.session_state.broadcast->emit_locked(app.session_state.snapshot);
  return app.session_state.snapshot;
}

}  // namespace

std::unique_ptr<PermissionProbe> native_permissions() { return std::make_unique<NativePermissions>(); }

Snapshot check(AppContext& app) {
  // Asked before the probe because can_start takes and releases the mutex itself; holding it
  // across the probe would block other users of the state while the tap starts.
  const bool allow_tap_start = can_start(app);
  // The probe runs on the main thread and asks the core again, which only tries the session mutex.
  const std::uint32_t status = app.permissions->input_monitoring_status(allow_tap_start);
  const std::int32_t microphone = app.permissions->microphone_status();
  MutexLock lock(app.session_state.mutex);
  Snapshot& snapshot = app.session_state.snapshot;
  // The bits are read independently: a status with GRANTED and START_FAILED but not TAP_RUNNING
  // gives permission granted, listener not effective and restart suggested.
  snapshot.input_monitoring = (status & QV_INPUT_MONITORING_GRANTED) != 0;
  snapshot.input_monitoring_effective = (status & QV_INPUT_MONITORING_TAP_RUNNING) != 0;
  snapshot.input_monitoring_restart_suggested = (status & QV_INPUT_MONITORING_START_FAILED) != 0;
  snapshot.accessibility = (status & QV_INPUT_MONITORING_TRUSTED) != 0;
  snapshot.microphone = microphone_permission(microphone);
  // Leaves the account out, since this check has not read it.
  refresh_from_session(app, false);
  app.session_state.broadcast->emit_locked(snapshot);
  return snapshot;
}

void require_shortcuts(const Snapshot& snapshot) {
  // Accessibility is tested first, so when both are lacking the caller is told about
  // Accessibility.
  if (!snapshot.accessibility) throw Failure("ACCESSIBILITY_REQUIRED");
  if (!snapshot.input_monitoring_effective) throw Failure("SHORTCUT_LISTENER_UNAVAILABLE");
}

reference_context::Permissions context_permissions(AppContext& app) {
  return {app.permissions->accessibility(), app.permissions->screen_recording()};
}

reference_context::Permissions request_context_permission(AppContext& app, std::string_view source) {
  if (source == "screenRecording") {
    app.permissions->request_screen_recording();
  } else if (source == "accessibility") {
    static_cast<void>(app.permissions->request_accessibility());
  } else {
    throw Failure("CONTEXT_PERMISSION_INVALID");
  }
  // The request's own result is not used; the answer comes from a fresh reading of both
  // permissions.
  return context_permissions(app);
}

// Asks the system only if Accessibility is there, the listener is not effective, no session is in
// the way and the permission is still lacking. The order of the tests decides the answer: with an
// effective listener the Snapshot is returned even during a session, and "SESSION_BUSY" is thrown
// only when there would be something left to do.
Snapshot request_input_monitoring(AppContext& app) {
  const Snapshot first = check(app);
  const bool busy = !can_start(app);
  if (!first.accessibility) throw Failure("ACCESSIBILITY_REQUIRED");
  if (first.input_monitoring_effective) return first;
  if (busy) throw Failure("SESSION_BUSY");
  // Already granted but without an effective listener: another request could add nothing, so the
  // caller gets the Snapshot and reads the listener's state from it.
  if (first.input_monitoring) return first;
  const bool granted = app.permissions->request_input_monitoring();
  const Snapshot second = check(app);
  // Any sign of success is enough, because the request's result and the second check can differ.
  // If the request answers false but the check finds the permission, the Snapshot is returned and
  // no settings open.
  if (granted || second.input_monitoring || (second.accessibility && second.input_monitoring_effective)) return second;
  // Both ways end in a failure; the code tells whether the settings pane is now open for the user.
  if (app.permissions->open_settings(QV_PANE_INPUT_MONITORING)) throw Failure("INPUT_MONITORING_NOT_GRANTED");
  throw Failure("PERMISSION_SETTINGS_OPEN_FAILED");
}

// Screen recording has no pane here: "screenRecording" is refused, although
// request_context_permission accepts it.
std::int32_t settings_pane(std::string_view source) {
  if (source == "inputMonitoring") return QV_PANE_INPUT_MONITORING;
  if (source == "accessibility") return QV_PANE_ACCESSIBILITY;
  if (source == "microphone") return QV_PANE_MICROPHONE;
  throw Failure("PERMISSION_SOURCE_INVALID");
}

void open_settings(AppContext& app, std::int32_t pane) {
  if (!app.permissions->open_settings(pane)) throw Failure("PERMISSION_SETTINGS_OPEN_FAILED");
}

Snapshot current_snapshot(AppContext& app) {
  MutexLock lock(app.session_state.mutex);
  refresh_locked(app);
  return app.session_state.snapshot;
}

Snapshot request_accessibility(AppContext& app) {
  // The result is dropped because the refresh reads the permission again and broadcasts what it
  // finds.
  static_cast<void>(app.permissions->request_accessibility());
  return refreshed_snapshot(app);
}

Snapshot request_microphone(AppContext& app) {
  app.permissions->request_microphone();
  return refreshed_snapshot(app);
}

}  // namespace quorvel::system_permissions
