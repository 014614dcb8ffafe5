// The dictation settings document: every setting of the user with its default, and its JSON forms
// (the compact declaration-order text, the byte-sorted tree in which it is stored, and the readers
// of both). A plain value: copies share nothing; no locking of its own. Validation is validation.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "core/request.hpp"
#include "src/settings/provider.hpp"
#include "src/shortcuts/binding.hpp"
#include "src/styles/styles.hpp"

namespace quorvel::settings {

using murmelin_core::CleanupLevel;
using murmelin_core::DictationLanguage;
using murmelin_core::OutputLanguage;

inline constexpr std::uint16_t kSchemaVersion = 1;
inline constexpr std::uint16_t kContextMigrationVersion = 1;
inline constexpr std::uint16_t kStyleMigrationVersion = 1;
// The speech model that names the on-device recognition.
inline constexpr std::string_view kOnDeviceModel = "localZipformer";

// The overlay's saved position on one display.
struct OverlayPlacement {
  std::uint32_t display_id = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const OverlayPlacement&, const OverlayPlacement&) = default;
};

// Where reference context is taken from at the start of a dictation.
struct ContextSources {
  bool application = true;
  bool selected_text = true;
  bool screen_ocr = true;
  bool screen_image = false;
  friend bool operator==(const ContextSources&, const ContextSources&) = default;
};

struct DictationSettings {
  std::uint16_t schema_version = kSchemaVersion;
  std::uint64_t revision = 0;  // raised by one with every save
  // kOnDeviceModel, "custom:" + a speech provider id, or a model of the service.
  std::string asr_model = "qwen3-asr-flash-realtime";
  DictationLanguage recognition_language = DictationLanguage::Auto;
  OutputLanguage output_language = OutputLanguage::KeepOriginal;
  std::optional<std::string> microphone_id;  // absent: the system's default input device
  CleanupLevel cleanup_level = CleanupLevel::Light;
  // "disabled", "custom:" + a text provider id, or a model of the service.
  std::string text_model = "qwen3.7-flash";
  std::vector<Provider> speech_providers;
  std::vector<Provider> text_providers;
  std::vector<shortcuts::ShortcutBinding> shortcuts = shortcuts::ShortcutBinding::defaults();
  std::string translation_target = "autoOpposite";  // or "chinese", "english"
  std::string ui_language = "zh-CN";                // or "en-US"
  bool auto_check_updates = true;
  bool show_idle_anchor = true;
  bool auto_paste = true;
  bool restore_clipboard = true;
  bool play_start_sound = true;
  bool play_stop_sound = false;
  std::vector<OverlayPlacement> overlay_placements;
  bool context_awareness_enabled = true;
  ContextSources context_sources;
  std::uint16_t context_migration_version = kContextMigrationVersion;
  std::optional<std::string> context_migration_error;  // written, never read back
  styles::StyleSelections style_selections;
  std::vector<styles::AppCategoryAssignment> app_category_assignments;
  std::uint16_t style_migration_version = kStyleMigrationVersion;
  std::optional<std::string> style_migration_error;  // written, never read back

  friend bool operator==(const DictationSettings&, const DictationSettings&) = default;
};

// The compact text: members in declaration order, no white space.
std::string to_text(const DictationSettings& settings);
// The tree with every object's members in ascending byte order of key (the stored form).
json::Value to_tree(const DictationSettings& settings);
// Readers of a parsed tree and of text; both throw "JSON_INVALID: <detail>" and keep nothing.
// A member left out takes its default, except the two migration versions, which take 0.
DictationSettings from_tree(const json::Value& tree);
DictationSettings from_text(std::string_view text);

}  // namespace quorvel::settings

namespace quorvel::json {

template <>
struct Record<settings::OverlayPlacement> {
  using O = settings::OverlayPlacement;
  static constexpr std::string_view name = "OverlayPlacement";
  static constexpr auto fields =
      std::make_tuple(field("displayId", &O::display_id), field("x", &O::x), field("y", &O::y));
};

template <>
struct Record<settings::ContextSources> {
  using C = settings::ContextSources;
  static constexpr std::string_view name = "ContextSources";
  static constexpr auto fields = std::make_tuple(
      field("application", &C::application, kDefaulted), field("selectedText", &C::selected_text, kDefaulted),
      field("screenOcr", &C::screen_ocr, kDefaulted), field("screenImage", &C::screen_image, kDefaulted));
};

template <>
struct Record<settings::DictationSettings> {
  using S = settings::DictationSettings;
  static constexpr std::string_view name = "DictationSettings";
  static constexpr unsigned kError = kOmitWhenAbsent | kWriteOnly;
  static constexpr auto fields = std::make_tuple(
      field("schemaVersion", &S::schema_version, kDefaulted), field("revision", &S::revision, kDefaulted),
      field("asrModel", &S::asr_model, kDefaulted), field("recognitionLanguage", &S::recognition_language, kDefaulted),
      field("outputLanguage", &S::output_language, kDefaulted), field("microphoneId", &S::microphone_id, kDefaulted),
      field("cleanupLevel", &S::cleanup_level, kDefaulted), field("textModel", &S::text_model, kDefaulted),
      field("speechProviders", &S::speech_providers, kDefaulted),
      field("textProviders", &S::text_providers, kDefaulted), field("shortcuts", &S::shortcuts, kDefaulted),
      field("translationTarget", &S::translation_target, kDefaulted), field("uiLanguage", &S::ui_language, kDefaulted),
      field("autoCheckUpdates", &S::auto_check_updates, kDefaulted),
      field("showIdleAnchor", &S::show_idle_anchor, kDefaulted), field("autoPaste", &S::auto_paste, kDefaulted),
      field("restoreClipboard", &S::restore_clipboard, kDefaulted),
      field("playStartSound", &S::play_start_sound, kDefaulted),
      field("playStopSound", &S::play_stop_sound, kDefaulted),
      field("overlayPlacements", &S::overlay_placements, kDefaulted),
      field("contextAwarenessEnabled", &S::context_awareness_enabled, kDefaulted),
      field("contextSources", &S::context_sources, kDefaulted),
      field("contextMigrationVersion", &S::context_migration_version, kDefaulted),
      field("contextMigrationError", &S::context_migration_error, kError),
      field("styleSelections", &S::style_selections, kDefaulted),
      field("appCategoryAssignments", &S::app_category_assignments, kDefaulted),
      field("styleMigrationVersion", &S::style_migration_version, kDefaulted),
      field("styleMigrationError", &S::style_migration_error, kError));

  // A document that leaves out a migration version was written before that migration.
  static S read_start() {
    S start;
    start.context_migration_version = 0;
    start.style_migration_version = 0;
    return start;
  }
};

}  // namespace quorvel::json
