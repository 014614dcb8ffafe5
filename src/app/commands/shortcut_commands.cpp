/*
 * Records a new key binding from the user's key press, and switches launching at login. A capture
 * is registered under the locks, waited for with none held, then closed and stored under the
 * settings mutex. Mutexes are taken in the order settings, session, shortcut, and a cancel follows
 * that order too, so the two cannot block each other. How a capture ended travels as a code until
 * it is shaped into the page's answer.
 */
#include "src/app/commands/shortcut_commands.hpp"

#include <optional>
#include <variant>

#include "base/failure.hpp"
#include "base/log.hpp"
#include "base/mutex.hpp"
#include "base/uuid.hpp"
#include "native/qv.h"
#include "src/app/app_context.hpp"
#include "src/app/commands/settings_commands.hpp"
#include "src/app/permissions.hpp"
#include "src/commands/registry.hpp"
#include "src/runtime/blocking_pool.hpp"
#include "src/settings/store.hpp"

namespace quorvel::shortcut_commands {
namespace {

using settings::DictationSettings;
using shortcuts::CaptureReceiver;
using shortcuts::ShortcutBinding;

constexpr std::string_view kTimeout = "HOTKEY_CAPTURE_TIMEOUT";

// The caller holds the session mutex, so the session's part of the answer stays true for as long
// as that lock is kept.
void require_idle(AppContext& app) QV_REQUIRES(app.session_state.mutex) {
  if (!app.session_state.controller->can_start() || app.file_tasks->busy() || app.update_installing.load())
    throw Failure("SESSION_BUSY");
}

CaptureReceiver open_capture(AppContext& app, const std::string& session_id, shortcuts::ShortcutTarget target) {
  // Refused before any lock is taken or any state looked at.
  if (!uuid::parse(session_id)) throw Failure("HOTKEY_CAPTURE_SESSION_INVALID");
  MutexLock settings_guard(app.settings_mutex);
  {
    // This first look refuses a busy application before the permissions are checked, and frees the
    // session mutex for that check.
    MutexLock session(app.session_state.mutex);
    require_idle(app);
  }
  system_permissions::require_shortcuts(system_permissions::check(app));
  // The session may have become busy while its mutex was free, so it is asked again. This time the
  // lock is kept until the capture is registered, which leaves no gap for a recording to begin in.
  MutexLock session(app.session_state.mutex);
  require_idle(app);
  MutexLock shortcuts(app.shortcut_mutex);
  return app.shortcuts.start_capture(session_id, target);
}

// The code that ended the capture, or the binding it captured.
shortcuts::CaptureResult outcome_of(const CaptureReceiver::Outcome& waited) {
  if (std::holds_alternative<CaptureReceiver::TimedOut>(waited)) return std::string(kTimeout);
  if (std::holds_alternative<CaptureReceiver::Closed>(waited)) return std::string(shortcuts::kCaptureCancelled);
  return std::get<shortcuts::CaptureResult>(waited);
}

// The saved document, or the code of the read or the save.
std::variant<DictationSettings, std::string> store_binding(AppContext& app, const ShortcutBinding& binding)
    QV_REQUIRES(app.settings_mutex) {
  try {
    DictationSettings document = settings::dictation_settings(app.store);
    // Every binding of the same target goes, so the captured one is the only one left for it;
    // bindings of other targets stay.
    std::erase_if(document.shortcuts, [&](const ShortcutBinding& b) { return b.target == binding.target; });
    document.shortcuts.push_back(binding);
    // Only a Failure from the read or the save becomes a code; other exceptions leave the
    // function.
    return settings_commands::save(app, document);
  } catch (const Failure& failure) { return failure.code(); }
}

json::Ordered answer_of(const std::variant<DictationSettings, std::string>& result) {
  if (const auto* saved = std::get_if<DictationSettings>(&result))
    return json::Ordered{{"settings", json::encode(*saved)}, {"errorCode", nullptr}, {"cancelled", false}};
  const std::string& code = std::get<std::string>(result);
  // A cancel is not reported as an error: errorCode stays null and cancelled is true. Any other
  // code, the timeout included, arrives in errorCode with cancelled false.
  if (code == shortcuts::kCaptureCancelled)
    return json::Ordered{{"settings", nullptr}, {"errorCode", nullptr}, {"cancelled", true}};
  return json::Ordered{{"settings", nullptr}, {"errorCode", code}, {"cancelled", false}};
}

}  // namespace

json::Ordered capture_shortcut(AppContext& app, const std::string& session_id, shortcuts::ShortcutTarget target,
                               const CaptureDurations& durations) {
  // From here on the capture is registered, so the ready event below is not sent before keys can
  // be taken. If sending it fails, the wait still goes on.
  const CaptureReceiver reply = open_capture(app, session_id, target);
  try {
    app.events->emit(kCaptureReadyEvent, json::Ordered{{"sessionId", session_id}});
  } catch (const std::exception& error) { log::warn("shortcut_capture_ready_event_failed", {}, failure_code(error)); }

  // No mutex is held while waiting, otherwise cancel_shortcut_capture could not get in to end the
  // capture.
  shortcuts::CaptureResult outcome = outcome_of(reply.wait_for(durations.reply_timeout));

  // Held from the look at the capture until the binding is stored. A cancel needs this mutex
  // first, so it takes effect either before the look or after the save, not in between.
  MutexLock guard(app.settings_mutex);
  {
    MutexLock shortcuts(app.shortcut_mutex);
    // A cancel ended this capture, and a newer one may have taken its place.
    if (app.shortcuts.capture_session() != session_id) outcome = std::string(shortcuts::kCaptureCancelled);
    // The capture has to be closed before the binding is stored, since save refuses changed
    // shortcuts while one is registered. The shortcut mutex is released with this scope because
    // save locks it again.
    app.shortcuts.cancel_capture(session_id);
  }
  if (const auto* binding = std::get_if<ShortcutBinding>(&outcome)) return answer_of(store_binding(app, *binding));
  return answer_of(std::get<std::string>(outcome));
}

void cancel_shortcut_capture(AppContext& app, std::string_view session_id) {
  MutexLock settings_guard(app.settings_mutex);
  MutexLock shortcuts(app.shortcut_mutex);
  // The id is passed along so that the cancel names the capture it is meant for.
  app.shortcuts.cancel_capture(session_id);
}

void set_launch_at_login(bool enabled) {
  // The call's own result is not enough: the state is read back afterwards and has to match the
  // request.
  const bool reported = qv_set_launch_at_login(enabled);
  // Asked before the general check, so that a pending approval gets its own code and not the one
  // for a failed update. It does not matter when switching off.
  if (enabled && qv_launch_at_login_requires_approval()) throw Failure("LAUNCH_AT_LOGIN_APPROVAL_REQUIRED");
  if (!reported || qv_launch_at_login_enabled() != enabled) throw Failure("LAUNCH_AT_LOGIN_UPDATE_FAILED");
}

void register_shortcut_commands(commands::CommandRegistry& registry, const CaptureDurations& durations) {
  using commands::Call;
  // The durations are copied into the handler, as the reference given to the registration need not
  // live as long as the command.
  registry.add_async("capture_shortcut", [durations](const Call& call) -> boost::asio::awaitable<json::Ordered> {
    const auto session_id = call.arg<std::string>("sessionId");
    const auto target = call.arg<shortcuts::ShortcutTarget>("target");
    AppContext& app = call.app();
    // The wait for the key holds a thread: the pool's, never a runtime worker.
    co_return co_await runtime::spawn_blocking(
        [&app, &session_id, target, &durations] { return capture_shortcut(app, session_id, target, durations); });
  });
  registry.add_sync("cancel_shortcut_capture", [](const Call& call) -> json::Ordered {
    cancel_shortcut_capture(call.app(), call.arg<std::string>("sessionId"));
    return nullptr;
  });
  // Reads the state from the system on each call; nothing is cached here.
  registry.add_sync("get_launch_at_login", [](const Call&) -> json::Ordered { return qv_launch_at_login_enabled(); });
  registry.add_sync("set_launch_at_login", [](const Call& call) -> json::Ordered {
    set_launch_at_login(call.arg<bool>("enabled"));
    return nullptr;
  });
}

}  // namespace quorvel::shortcut_commands
