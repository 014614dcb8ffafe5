// The stored settings document: the row `dictation_settings` of local_settings, read leniently
// (defaults for anything unusable), refused when written by a newer version, migrated once (style
// choice, context sources) and written back merged into the stored object, so that members this
// version does not know survive. Every operation takes the store mutex for its whole run; any thread.
// Failures throw quorvel::Failure with the codes below (a database error nested as the cause).
#pragma once

#include <cstdint>
#include <string_view>

#include "base/json.hpp"
#include "src/settings/document.hpp"
#include "src/storage/local_store.hpp"

namespace quorvel::settings {

inline constexpr std::string_view kSettingsReadFailed = "DICTATION_SETTINGS_READ_FAILED";
inline constexpr std::string_view kSettingsSaveFailed = "DICTATION_SETTINGS_SAVE_FAILED";
inline constexpr std::string_view kSettingsChanged = "SETTINGS_CHANGED";
inline constexpr std::string_view kSettingsVersionUnsupported = "SETTINGS_VERSION_UNSUPPORTED";
inline constexpr std::string_view kContextMigrationRequired = "CONTEXT_MIGRATION_REQUIRED";
inline constexpr std::string_view kStyleMigrationRequired = "STYLE_MIGRATION_REQUIRED";
inline constexpr std::string_view kStyleMigrationFailed = "STYLE_MIGRATION_FAILED";
inline constexpr std::string_view kContextMigrationFailed = "CONTEXT_MIGRATION_FAILED";

// The current document. A missing, unparsable, undecodable or invalid stored document gives the
// defaults (and leaves the row alone); a version of 2 or more fails ("SETTINGS_VERSION_UNSUPPORTED",
// "STYLE_VERSION_UNSUPPORTED", "CONTEXT_VERSION_UNSUPPORTED"). Runs the pending migrations, reading
// again and writing in one immediate transaction; a failed one marks the answer
// (styleMigrationError / contextMigrationError) and stores nothing.
// Also "DICTATION_SETTINGS_READ_FAILED", the style entries' read codes and "LOCAL_STYLE_INVALID".
settings::DictationSettings dictation_settings(const storage::LocalStore& store);

// The start-up's check before that read: a stored document whose text is no JSON at all throws
// "DICTATION_SETTINGS_UNREADABLE" instead of reading as the defaults, which the next save would
// write over it. Also "DICTATION_SETTINGS_READ_FAILED". Nothing stored is changed.
void require_readable_settings(const storage::LocalStore& store);

// Stores a validated, fully migrated document merged into the stored object; compares no revision.
// Codes: the validation codes, "CONTEXT_MIGRATION_REQUIRED", "STYLE_MIGRATION_REQUIRED",
// "DICTATION_SETTINGS_READ_FAILED", "DICTATION_SETTINGS_SAVE_FAILED".
void save_dictation_settings(const storage::LocalStore& store, const settings::DictationSettings& document);
// The same, only while the stored document still reads with `read_revision`: the compare and the
// write run in one immediate transaction, so that of several processes saving from one revision
// exactly one stores its document. Also "SETTINGS_CHANGED" and the version codes of a read.
void save_dictation_settings_if_unchanged(const storage::LocalStore& store, const settings::DictationSettings& document,
                                          std::uint64_t read_revision);

// Folds one member into the stored object: `contextSources` objects are merged key by key, any
// other member is set or replaced.
void merge_settings_field(json::Value& target, std::string_view key, const json::Value& value);

}  // namespace quorvel::settings
