#include "src/app/app_context.hpp"

#include <string>

#include "base/failure.hpp"
#include "src/session/session.hpp"

namespace quorvel {
namespace {

template <class T>
T take(T& slot, const char* name) {
  if (!slot) throw Failure("APP_PART_MISSING", name);
  return std::move(slot);
}

// The optional's counterpart of take: the value is moved out, while the slot itself still counts
// as filled.
template <class T>
T take_value(std::optional<T>& slot, const char* name) {
  if (!slot) throw Failure("APP_PART_MISSING", name);
  return std::move(*slot);
}

}  // namespace

// data_folder, dirs and updates are moved in unchecked, so an absent folder claim is accepted.
// dictation is not among the parts and starts out null.
AppContext::AppContext(AppParts parts)
    : data_folder(std::move(parts.data_folder)),
      store(take_value(parts.store, "store")),
      dirs(std::move(parts.dirs)),
      credentials(take(parts.credentials, "credentials")),
      gateway(take_value(parts.gateway, "gateway")),
      providers(take_value(parts.providers, "providers")),
      updates(std::move(parts.updates)),
      restart(take(parts.restart, "restart")),
      local_asr(take(parts.local_asr, "local_asr")),
      executor(take(parts.executor, "executor")),
      audio_host(take(parts.audio_host, "audio_host")),
      history(take(parts.history, "history")),
      file_tasks(take(parts.file_tasks, "file_tasks")),
      session(take(parts.session, "session")),
      imports(take_value(parts.imports, "imports")),
      file_picker(take(parts.file_picker, "file_picker")),
      events(take(parts.events, "events")),
      session_state(take(parts.controller, "controller"), take(parts.broadcast, "broadcast")),
      tray(take(parts.tray, "tray")),
      overlay(take(parts.overlay, "overlay")),
      permissions(take(parts.permissions, "permissions")),
      history_targets(take(parts.history_targets, "history_targets")),
      asset_scope(take(parts.asset_scope, "asset_scope")),
      login_window(take(parts.login_window, "login_window")),
      apple_window(take(parts.apple_window, "apple_window")) {}

session::DictationSession& AppContext::installed_dictation() const {
  if (!dictation) throw Failure("SESSION_UNAVAILABLE");
  return *dictation;
}

AppContext::~AppContext() {
  // The worker reaches the session and the events: it ends before either goes.
  if (file_tasks) file_tasks->stop();
  if (!dictation) return;
  session_state.controller = std::make_unique<NoSessionController>();
  session_state.broadcast = std::make_unique<NoStateBroadcast>();
  session = std::make_unique<NoSession>();
  dictation.reset();
}

}  // namespace quorvel
