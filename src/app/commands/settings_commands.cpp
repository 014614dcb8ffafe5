/*
 * Checks an incoming settings document against the stored one, writes it as the next revision and
 * brings the running application in line with it. Control runs from save through its checks to the
 * store write and then to apply, so a refused or failed save leaves the application as it was. The
 * caller holds the settings mutex; the session and shortcut mutexes are taken on the way and must
 * not be held by the caller.
 */
#include "src/app/commands/settings_commands.hpp"

#include <limits>
#include <optional>
#include <string>

#include "base/failure.hpp"
#include "base/log.hpp"
#include "src/app/app_context.hpp"
#include "src/app/permissions.hpp"
#include "src/commands/registry.hpp"
#include "src/recognition/route.hpp"
#include "src/settings/store.hpp"
#include "src/settings/validation.hpp"
#include "src/shortcuts/chords.hpp"

namespace quorvel::settings_commands {
namespace {

using settings::DictationSettings;

// The first match in document order wins. The pointer leads into the document and is valid only as
// long as its shortcuts stay unchanged; null means that no binding starts a dictation.
const shortcuts::ShortcutBinding* first_dictation_binding(const DictationSettings& document) {
  for (const auto& binding : document.shortcuts)
    if (binding.target == shortcuts::ShortcutTarget::Dictation) return &binding;
  return nullptr;
}

// A change of the bindings may only happen while nothing uses them and, unless it goes back to the
// defaults, with the permissions the key listener needs.
void check_shortcut_change(AppContext& app, const DictationSettings& incoming) {
  {
    // Each mutex is released before the next question, so none of the two is held during the
    // permission check at the end.
    MutexLock lock(app.session_state.mutex);
    if (!app.session_state.controller->can_start()) throw Failure("SESSION_BUSY");
  }
  if (app.file_tasks->busy()) throw Failure("SESSION_BUSY");
  {
    MutexLock lock(app.shortcut_mutex);
    if (app.shortcuts.capture_registered()) throw Failure(std::string(shortcuts::kCaptureInProgress));
  }
  if (incoming.shortcuts != shortcuts::ShortcutBinding::defaults())
    system_permissions::require_shortcuts(system_permissions::check(app));
}

std::string overlay_configuration(const DictationSettings& document, const std::string& shortcut) {
  // If the document cannot be turned into JSON, the overlay still gets its shortcut, just without
  // the other settings.
  try {
    json::Value tree = settings::to_tree(document);
    tree["overlayShortcut"] = shortcut;
    return json::write(tree);
  } catch (const Failure&) { return json::write(json::Value{{"overlayShortcut", shortcut}}); }
}

DictationSettings read_settings(const commands::Call& call) { return settings::dictation_settings(call.app().store); }

json::Ordered save_command(const commands::Call& call) {
  const auto incoming = call.arg<DictationSettings>("settings");
  AppContext& app = call.app();
  // The compare, the write and the push inside save count as one step only while this is held.
  MutexLock guard(app.settings_mutex);
  return json::encode(save(app, incoming));
}

}  // namespace

DictationSettings save(AppContext& app, const DictationSettings& incoming) {
  if (auto code = settings::validate(incoming)) throw Failure(std::string(*code));
  const DictationSettings current = settings::dictation_settings(app.store);
  if (current.style_migration_version != settings::kStyleMigrationVersion || current.style_migration_error)
    throw Failure(std::string(settings::kStyleMigrationRequired));
  // The incoming document must be based on the stored revision. With 7 stored, a page that still
  // holds 6 is refused and cannot overwrite the newer settings.
  if (incoming.revision != current.revision) throw Failure("SETTINGS_CHANGED");
  // Only a real change of the bindings needs an idle application, so other settings can be saved
  // during a recording.
  if (incoming.shortcuts != current.shortcuts) check_shortcut_change(app, incoming);
  if (recognition::route_of(incoming) == recognition::Route::OnDevice && !app.local_asr->ready())
    throw Failure("LOCAL_MODEL_NOT_READY");
  // At the largest value the addition below would wrap to 0, and revisions would no longer rise.
  if (current.revision == std::numeric_limits<std::uint64_t>::max()) throw Failure("SETTINGS_REVISION_INVALID");

  DictationSettings stored = incoming;
  stored.revision = current.revision + 1;
  // Compared again where it is written: another process may have saved since the read above.
  settings::save_dictation_settings_if_unchanged(app.store, stored, current.revision);
  // Reached only after the write succeeded. It gets the stored document, so the page's event
  // carries the new revision, 8 after 7.
  apply(app, stored);
  return stored;
}

void apply(AppContext& app, const DictationSettings& document) {
  // True for exactly "en-US"; every other language value gives false.
  app.tray->relabel(document.ui_language == "en-US");
  bool bindings_changed = false;
  {
    MutexLock lock(app.shortcut_mutex);
    bindings_changed = app.shortcuts.replace_bindings(document.shortcuts);
  }
  // Outside the shortcut mutex: holding the chords may wait for the display.
  if (bindings_changed) {
    // A nonzero status is logged and the rest of the document is still applied.
    if (const std::uint32_t status = shortcuts::hold_binding_chords(document.shortcuts))
      log::warn("shortcut_chords_held_elsewhere", {{"status", std::to_string(status)}});
  }
  // Held to the end of the function: the snapshot is changed and broadcast under the same lock, so
  // no other holder of the mutex sees it half updated.
  MutexLock lock(app.session_state.mutex);
  const shortcuts::ShortcutBinding* dictation = first_dictation_binding(document);
  // Without a dictation binding the snapshot keeps its earlier fallback, and only the overlay gets
  // the default text.
  if (dictation) app.session_state.snapshot.fallback_hotkey = dictation->display();
  const std::string shortcut = dictation ? dictation->display() : std::string(kDefaultOverlayShortcut);
  const std::string overlay = overlay_configuration(document, shortcut);
  // A text with a NUL in it is not handed over, and the overlay keeps the configuration it had.
  if (overlay.find('\0') == std::string::npos) app.overlay->configure(overlay);
  app.session_state.broadcast->emit_locked(app.session_state.snapshot);
  try {
    app.events->emit(kSettingsChangedEvent, json::encode(document));
  } catch (const std::exception& error) {
    // The page learns the settings on its next read; the save itself stands.
    log::warn("settings_changed_event_failed", {}, failure_code(error));
  }
}

void register_settings_commands(commands::CommandRegistry& registry) {
  // Both names of each pair run the same handler, so a change to it reaches the callers of either.
  for (const char* name : {"get_settings", "get_dictation_settings"})
    registry.add_sync(name, [](const commands::Call& call) { return json::encode(read_settings(call)); });
  for (const char* name : {"update_settings", "save_dictation_settings"}) registry.add_sync(name, save_command);
}

}  // namespace quorvel::settings_commands
