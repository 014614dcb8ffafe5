// The single gate of a settings document: every rule in its fixed order, answering the code of the
// first one broken; and the question the session asks of a document (whether it runs the AI text pass).
// Pure functions over the document; they change nothing and may run on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "src/settings/document.hpp"

namespace quorvel::settings {

inline constexpr std::string_view kContextVersionUnsupported = "CONTEXT_VERSION_UNSUPPORTED";
inline constexpr std::string_view kStyleSelectionInvalid = "STYLE_SELECTION_INVALID";
inline constexpr std::string_view kStyleAppAssignmentInvalid = "STYLE_APP_ASSIGNMENT_INVALID";
inline constexpr std::string_view kStyleVersionUnsupported = "STYLE_VERSION_UNSUPPORTED";
inline constexpr std::string_view kSettingsInvalid = "DICTATION_SETTINGS_INVALID";
inline constexpr std::string_view kShortcutConflict = "SHORTCUT_CONFLICT";
inline constexpr std::string_view kTextModelDisabled = "TEXT_MODEL_DISABLED";

struct SettingsLimits {
  std::size_t model_id_bytes = 128;
  std::size_t overlay_placements = 32;
  std::size_t providers_per_list = 32;
  std::size_t microphone_id_bytes = 1024;
};
inline constexpr SettingsLimits kSettingsLimits{};

// Nothing when the document may be used and stored, else the code of the first rule it breaks.
std::optional<std::string_view> validate(const DictationSettings& settings);

// Whether a dictation runs the AI text pass: the text model is on and there is a translation or a
// clean-up to do. Throws "TEXT_MODEL_DISABLED" when a translation is asked for with the text model off.
bool live_text_required(const DictationSettings& settings);

}  // namespace quorvel::settings
