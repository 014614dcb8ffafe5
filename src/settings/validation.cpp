/*
 * Checks a settings document part by part and stops at the first failure, so the order of the
 * calls decides which code a document with several faults gets. Each helper answers nothing when
 * its part passes, and some hand on codes from the provider and binding checks. The document is
 * not repaired on the way. A separate question, whether text work is needed, reads just the output
 * language, text model and clean-up level.
 */
#include "src/settings/validation.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <string>

#include "base/failure.hpp"
#include "base/text.hpp"
#include "src/settings/selection.hpp"

namespace quorvel::settings {
namespace {

using murmelin_core::StyleCategory;
using shortcuts::ShortcutBinding;
using shortcuts::ShortcutTarget;
using styles::StyleLanguage;

constexpr std::string_view kDisabledTextModel = "disabled";

// Each slot must name a built-in style of its own language and category; the id of an English
// style in a Chinese slot fails although the style exists. The cast below needs categories
// numbered from 0 without gaps.
std::optional<std::string_view> style_selection_error(const styles::StyleSelections& selections) {
  const auto builtin = styles::builtin_writing_styles();
  for (const auto language : {StyleLanguage::Chinese, StyleLanguage::English}) {
    for (std::size_t c = 0; c < murmelin_core::kStyleCategoryCount; ++c) {
      const auto category = static_cast<StyleCategory>(c);
      const std::string& slot = styles::selected_style_id(selections, language, category);
      const bool known = std::any_of(builtin.begin(), builtin.end(), [&](const styles::WritingStyle& style) {
        return style.id == slot && style.language == language && style.category == category;
      });
      if (!known) return kStyleSelectionInvalid;
    }
  }
  return std::nullopt;
}

// A key already in the set makes insert answer false, so a second assignment for the same app
// fails. The key is taken only from an app that passed its own check.
std::optional<std::string_view> assignment_error(const std::vector<styles::AppCategoryAssignment>& assignments) {
  std::set<std::string> keys;
  for (const auto& assignment : assignments)
    if (!assignment.app.validate() || !keys.insert(assignment.app.stable_key()).second)
      return kStyleAppAssignmentInvalid;
  return std::nullopt;
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// Counts bytes, not characters: a Chinese character of three UTF-8 bytes uses three of the limit.
bool sized(std::string_view value, std::size_t max_bytes) { return !value.empty() && value.size() <= max_bytes; }

// The schema version must match exactly, while the migration versions in validate() may be lower
// than the current ones. The text model is checked here for length alone.
std::optional<std::string_view> document_shape_error(const DictationSettings& s) {
  const bool valid = s.schema_version == kSchemaVersion && one_of(s.ui_language, {"zh-CN", "en-US"}) &&
                     one_of(s.translation_target, {"chinese", "english", "autoOpposite"}) &&
                     sized(s.text_model, kSettingsLimits.model_id_bytes) &&
                     s.overlay_placements.size() <= kSettingsLimits.overlay_placements &&
                     s.shortcuts.size() == shortcuts::kShortcutTargetCount;
  if (!valid) return kSettingsInvalid;
  return std::nullopt;
}

std::optional<std::string_view> shortcut_error(const std::vector<ShortcutBinding>& shortcuts) {
  std::array<int, shortcuts::kShortcutTargetCount> per_target{};
  // The target's value is the index, so each binding must hold a declared target.
  for (const auto& binding : shortcuts) ++per_target[static_cast<std::size_t>(binding.target)];
  // Five bindings are not enough: counts of 2, 0, 1, 1, 1 mean one target is bound twice and
  // another not at all.
  if (std::any_of(per_target.begin(), per_target.end(), [](int count) { return count != 1; }))
    return shortcuts::kBindingInvalid;

  // Comparing with earlier bindings covers each pair once. Two bindings of modifier keys alone
  // conflict when their modifiers match, since two absent key codes compare equal.
  for (auto current = shortcuts.begin(); current != shortcuts.end(); ++current) {
    if (const auto error = shortcuts::binding_error(*current)) return error;
    const bool conflict = std::any_of(shortcuts.begin(), current, [&](const ShortcutBinding& earlier) {
      return earlier.key_code == current->key_code && earlier.modifiers == current->modifiers;
    });
    if (conflict) return kShortcutConflict;
  }
  return std::nullopt;
}

std::optional<std::string_view> provider_list_error(const std::vector<Provider>& providers, bool text_list) {
  if (providers.size() > kSettingsLimits.providers_per_list) return kProviderConfigInvalid;
  std::set<std::string_view> ids;
  for (const auto& provider : providers) {
    if (const auto error = provider.validate()) return error;
    // The text list takes only chat-protocol providers and the speech list takes none of them.
    if ((provider.protocol == protocol::kOpenAiChat) != text_list) return kProviderProtocolInvalid;
    if (!ids.insert(provider.id).second) return kProviderConfigInvalid;
  }
  return std::nullopt;
}

bool names_missing_provider(const std::string& model, const Provider* selected) {
  return model.starts_with(kCustomModelPrefix) && !selected;
}

bool white_space_or_control(char32_t c) { return text::is_white_space(c) || c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Decodes whole characters, because white space and control characters above 0x7F take several
// bytes and a byte-wise test would miss them.
bool usable_model_id(std::string_view model) {
  if (!sized(model, kSettingsLimits.model_id_bytes)) return false;
  for (std::size_t pos = 0; pos < model.size();) {
    const auto decoded = text::decode_at(model, pos);
    if (white_space_or_control(decoded.scalar)) return false;
    pos += decoded.length;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> validate(const DictationSettings& settings) {
  if (settings.context_migration_version > kContextMigrationVersion) return kContextVersionUnsupported;
  if (const auto error = style_selection_error(settings.style_selections)) return error;
  if (const auto error = assignment_error(settings.app_category_assignments)) return error;
  if (settings.style_migration_version > kStyleMigrationVersion) return kStyleVersionUnsupported;
  if (const auto error = document_shape_error(settings)) return error;
  if (const auto error = shortcut_error(settings.shortcuts)) return error;
  if (const auto error = provider_list_error(settings.speech_providers, false)) return error;
  if (const auto error = provider_list_error(settings.text_providers, true)) return error;
  // Both lists have passed by now, so ids are unique within each list when the selected provider
  // is looked up.
  if (names_missing_provider(settings.asr_model, speech_provider(settings)) ||
      names_missing_provider(settings.text_model, text_provider(settings)))
    return kProviderNotFound;
  if (!usable_model_id(settings.asr_model)) return kSettingsInvalid;
  // An absent microphone id passes, but one that is present must not be empty or contain a NUL.
  if (settings.microphone_id && (!sized(*settings.microphone_id, kSettingsLimits.microphone_id_bytes) ||
                                 text::contains_char(*settings.microphone_id, '\0')))
    return kSettingsInvalid;
  return std::nullopt;
}

bool live_text_required(const DictationSettings& settings) {
  const bool translating = settings.output_language != OutputLanguage::KeepOriginal;
  const bool text_model_on = settings.text_model != kDisabledTextModel;
  if (translating && !text_model_on) throw Failure(std::string(kTextModelDisabled));
  // With the model on, a translation needs the pass even at clean-up level None; keeping the
  // original language at None does not.
  return text_model_on && (translating || settings.cleanup_level != CleanupLevel::None);
}

}  // namespace quorvel::settings
