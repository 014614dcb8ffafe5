// Saving and applying the settings document: the checks of a save (revision, the moment for a
// shortcut change, permissions, the on-device model), the store write and the push of the saved
// document into the running application (tray, shortcut engine, overlay, state, page); and the
// page's four settings commands. A save runs on the caller's thread with the settings mutex held
// (checked by the compiler); apply takes the shortcut and session-state mutexes in turn.
#pragma once

#include "base/mutex.hpp"
#include "src/app/app_context.hpp"
#include "src/settings/document.hpp"

namespace quorvel {

namespace commands {
class CommandRegistry;
}

namespace settings_commands {

inline constexpr std::string_view kSettingsChangedEvent = "quorvel://settings-changed";
// Shown by the overlay when no binding starts a dictation.
inline constexpr std::string_view kDefaultOverlayShortcut = "⌥ Space";

// Stores `incoming` as the next revision and applies it; answers the stored document. Fails, with
// nothing changed, with the validation codes, the read codes, "STYLE_MIGRATION_REQUIRED",
// "SETTINGS_CHANGED", "SESSION_BUSY", "HOTKEY_CAPTURE_IN_PROGRESS", "ACCESSIBILITY_REQUIRED",
// "SHORTCUT_LISTENER_UNAVAILABLE", "LOCAL_MODEL_NOT_READY", "SETTINGS_REVISION_INVALID" and the
// store-level save's codes.
settings::DictationSettings save(AppContext& app, const settings::DictationSettings& incoming)
    QV_REQUIRES(app.settings_mutex);

// Pushes a document into the running application; never fails towards the caller.
void apply(AppContext& app, const settings::DictationSettings& document);

// get_settings, get_dictation_settings, update_settings, save_dictation_settings.
void register_settings_commands(commands::CommandRegistry& registry);

}  // namespace settings_commands
}  // namespace quorvel
