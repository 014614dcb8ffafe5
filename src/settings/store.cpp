#include "src/settings/store.hpp"

#include <limits>
#include <optional>
#include <string>

#include "base/failure.hpp"
#include "base/log.hpp"
#include "src/entries/entries.hpp"
#include "src/settings/validation.hpp"
#include "src/styles/styles.hpp"

namespace quorvel::settings {
namespace {

using settings::DictationSettings;

constexpr std::string_view kSelect = "SELECT value FROM local_settings WHERE key='dictation_settings'";
constexpr std::string_view kUpsert =
    "INSERT INTO local_settings(key,value) VALUES('dictation_settings',?1) ON CONFLICT(key) DO UPDATE SET "
    "value=excluded.value";

// The stored text, nothing without a row; fails when the statement fails or the value is not text.
std::optional<std::string> read_stored_text(storage::Connection& db) {
  try {
    auto query = db.prepare(kSelect);
    if (!query.step()) return std::nullopt;
    if (query.column_type(0) != storage::ColumnType::Text) throw Failure(std::string(kSettingsReadFailed));
    return query.column_text(0);
  } catch (const Failure& failure) {
    if (failure.code() == kSettingsReadFailed) throw;
    rethrow_as(std::string(kSettingsReadFailed));
  }
}

// The stored text as a tree: a key the text repeats keeps its last occurrence, so that such a text
// neither reads as the defaults nor loses its other members on the next write.
json::Value parse_tree(std::string_view text) { return json::parse_last_key_wins(text); }

std::optional<json::Value> parse_stored(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    return parse_tree(*text);
  } catch (const Failure& failure) {
    log::warn("settings_stored_unreadable", {{"fallback", "defaults"}}, failure.code());
    return std::nullopt;
  }
}

// The base a write merges into: the stored object, or an empty object.
json::Value base_of(const std::optional<json::Value>& stored) {
  if (stored && stored->is_object()) return *stored;
  return json::Value::object();
}

void check_versions(const json::Value& stored) {
  if (!stored.is_object()) return;
  constexpr std::pair<std::string_view, std::string_view> kVersions[] = {
      {"schemaVersion", kSettingsVersionUnsupported},
      {"styleMigrationVersion", settings::kStyleVersionUnsupported},
      {"contextMigrationVersion", settings::kContextVersionUnsupported}};
  for (const auto& [key, code] : kVersions) {
    const auto it = stored.find(key);
    if (it == stored.end()) continue;
    const bool too_new = (it->is_number_unsigned() && it->get<std::uint64_t>() >= 2) ||
                         (it->is_number_integer() && it->get<std::int64_t>() >= 2);
    if (too_new) throw Failure(std::string(code));
  }
}

// Missing scenes and slots of a stored style selection take their defaults before decoding.
void fill_style_slots(json::Value& copy) {
  if (!copy.is_object()) return;
  const auto selections = copy.find("styleSelections");
  if (selections == copy.end() || !selections->is_object()) return;
  const json::Value defaults = json::sorted(json::encode(styles::StyleSelections{}));
  for (const char* scene : {"zhCn", "enUs"}) {
    auto found = selections->find(scene);
    if (found == selections->end()) {
      (*selections)[scene] = defaults[scene];
      continue;
    }
    if (!found->is_object()) continue;
    for (const auto& [slot, id] : defaults[scene].items())
      if (!found->contains(slot)) (*found)[slot] = id;
  }
}

// The document a stored value decodes to; the defaults when it does not decode or is invalid.
DictationSettings decode_stored(const json::Value& stored) {
  json::Value copy = stored;
  fill_style_slots(copy);
  DictationSettings document;
  try {
    document = settings::from_tree(copy);
  } catch (const Failure& failure) {
    log::warn("settings_stored_undecodable", {{"fallback", "defaults"}}, failure.code());
    return {};
  }
  if (auto code = settings::validate(document)) {
    log::warn("settings_stored_invalid", {{"fallback", "defaults"}}, *code);
    return {};
  }
  return document;
}

void raise_revision(DictationSettings& document) {
  if (document.revision == std::numeric_limits<std::uint64_t>::max()) throw Failure("SETTINGS_REVISION_INVALID");
  ++document.revision;
}

void merge_document(json::Value& base, const DictationSettings& document) {
  const json::Value tree = settings::to_tree(document);
  for (const auto& [key, value] : tree.items()) merge_settings_field(base, key, value);
}

void upsert(storage::Connection& db, const json::Value& base) { db.prepare(kUpsert).bind(1, json::write(base)).run(); }

// Merges the document into `base` and stores it; runs inside the caller's immediate transaction.
void write_back(storage::Connection& db, json::Value base, const DictationSettings& document) {
  merge_document(base, document);
  upsert(db, base);
}

void check_validation(const DictationSettings& document) {
  if (auto code = settings::validate(document)) throw Failure(std::string(*code));
}

// Whether the stored value names the category's slot in a scene explicitly (with any value).
bool slot_stored(const std::optional<json::Value>& stored, const char* scene, std::string_view category) {
  if (!stored || !stored->is_object()) return false;
  const auto selections = stored->find("styleSelections");
  if (selections == stored->end() || !selections->is_object()) return false;
  const auto found = selections->find(scene);
  return found != selections->end() && found->is_object() && found->contains(category);
}

std::string& slot_of(styles::SceneStyleSelections& scene, styles::StyleCategory category) {
  switch (category) {
    case styles::StyleCategory::Personal: return scene.personal;
    case styles::StyleCategory::Work: return scene.work;
    case styles::StyleCategory::Email: return scene.email;
    case styles::StyleCategory::Other: break;
  }
  return scene.other;
}

// The older single style choice carried into both scenes where the stored document has no slot.
DictationSettings style_migration(storage::Connection& db, const std::optional<json::Value>& stored,
                                  const DictationSettings& document, const styles::StyleSelection& choice) {
  DictationSettings copy = document;
  const std::string category(json::enum_name(choice.category));
  const struct {
    const char* scene;
    styles::StyleLanguage language;
    styles::SceneStyleSelections& slots;
  } scenes[] = {{"zhCn", styles::StyleLanguage::Chinese, copy.style_selections.zh_cn},
                {"enUs", styles::StyleLanguage::English, copy.style_selections.en_us}};
  for (const auto& scene : scenes)
    if (!slot_stored(stored, scene.scene, category))
      slot_of(scene.slots, choice.category) = styles::style_id(scene.language, choice.category, choice.variant);
  copy.style_migration_version = settings::kStyleMigrationVersion;
  if (copy.context_migration_version == 0) copy.context_migration_version = settings::kContextMigrationVersion;
  raise_revision(copy);
  check_validation(copy);
  write_back(db, base_of(stored), copy);
  return copy;
}

DictationSettings context_migration(storage::Connection& db, const DictationSettings& document) {
  DictationSettings copy = document;
  copy.context_migration_version = settings::kContextMigrationVersion;
  raise_revision(copy);
  check_validation(copy);
  std::optional<json::Value> stored;
  if (auto text = read_stored_text(db)) {
    try {
      stored = parse_tree(*text);
    } catch (const Failure&) {
      // A stored text that does not parse is replaced by the document alone.
    }
  }
  write_back(db, base_of(stored), copy);
  return copy;
}

// The category and variant of the newest style entry, "other" and "natural" without one.
styles::StyleSelection newest_style_choice(const std::vector<entries::LocalEntry>& entries) {
  if (entries.empty()) return {styles::StyleCategory::Other, styles::StyleVariant::Natural};
  return styles::parse_style(entries.front().title, entries.front().body);
}

}  // namespace

void merge_settings_field(json::Value& target, std::string_view key, const json::Value& value) {
  if (key == "contextSources" && target.is_object() && value.is_object()) {
    const auto stored = target.find(key);
    if (stored != target.end() && stored->is_object()) {
      for (const auto& [member, member_value] : value.items()) (*stored)[member] = member_value;
      return;
    }
  }
  target[std::string(key)] = value;
}

namespace {

// The stored document with its pending migrations run; nothing, and nothing written, when a
// migration is pending and `may_write` is false.
std::optional<DictationSettings> load(storage::Connection& db, const storage::RecordKey& key, bool may_write) {
  const std::optional<std::string> text = read_stored_text(db);
  const std::optional<json::Value> stored = parse_stored(text);
  if (stored) check_versions(*stored);
  DictationSettings document = stored ? decode_stored(*stored) : DictationSettings{};

  bool style_failed = false;
  const bool row_absent = !text;
  std::optional<std::vector<entries::LocalEntry>> style_entries;
  if (row_absent || document.style_migration_version == 0) {
    style_entries = entries::read_entries_from(db, key, "style");
  }
  const bool style_pending = (row_absent && !style_entries->empty()) || document.style_migration_version == 0;
  const auto context_pending = [&] {
    return !style_failed && document.style_migration_version != 0 && document.context_migration_version == 0 &&
           !document.style_migration_error;
  };
  if (!may_write && (style_pending || context_pending())) return std::nullopt;
  if (style_pending) {
    const styles::StyleSelection choice = newest_style_choice(*style_entries);
    try {
      document = style_migration(db, stored, document, choice);
    } catch (const Failure& failure) {
      log::warn("settings_style_migration_failed", {}, failure.code());
      document.style_migration_version = 0;
      document.style_migration_error = std::string(kStyleMigrationFailed);
      style_failed = true;
    }
  }
  if (context_pending()) {
    try {
      document = context_migration(db, document);
    } catch (const Failure& failure) {
      log::warn("settings_context_migration_failed", {}, failure.code());
      document.context_migration_error = std::string(kContextMigrationFailed);
    }
  }
  return document;
}

// The revision of the stored document as a read answers it (0 for a missing or unusable one).
std::uint64_t stored_revision(storage::Connection& db) {
  const std::optional<json::Value> stored = parse_stored(read_stored_text(db));
  if (!stored) return 0;
  check_versions(*stored);
  return decode_stored(*stored).revision;
}

void save_in(storage::Connection& db, const DictationSettings& document) {
  std::optional<json::Value> stored;
  try {
    auto query = db.prepare(kSelect);
    if (query.step() && query.column_type(0) == storage::ColumnType::Text) {
      try {
        stored = parse_tree(query.column_text(0));
      } catch (const Failure&) {
        // Text that does not parse is replaced by the document alone.
      }
    }
  } catch (const Failure&) { rethrow_as(std::string(kSettingsReadFailed)); }
  json::Value base = base_of(stored);
  merge_document(base, document);
  try {
    upsert(db, base);
  } catch (const Failure&) { rethrow_as(std::string(kSettingsSaveFailed)); }
}

void check_storable(const DictationSettings& document) {
  check_validation(document);
  if (document.context_migration_version != settings::kContextMigrationVersion || document.context_migration_error)
    throw Failure(std::string(kContextMigrationRequired));
  if (document.style_migration_version != settings::kStyleMigrationVersion || document.style_migration_error)
    throw Failure(std::string(kStyleMigrationRequired));
}

// Runs `body` in one immediate transaction; a failure to begin or commit is `code`.
template <class Body>
void in_immediate_transaction(storage::Connection& db, std::string_view code, Body body) {
  std::optional<storage::Transaction> transaction;
  try {
    transaction.emplace(db, storage::TransactionMode::Immediate);
  } catch (const Failure&) { rethrow_as(std::string(code)); }
  body();
  try {
    transaction->commit();
  } catch (const Failure&) { rethrow_as(std::string(code)); }
}

}  // namespace

DictationSettings dictation_settings(const storage::LocalStore& store) {
  const auto locked = store.lock();
  storage::Connection& db = locked.db();
  if (auto document = load(db, locked.key(), false)) return *document;
  // A migration writes back what it read: both happen under the write lock, so that a save of
  // another process cannot land in between and be overwritten.
  DictationSettings document;
  in_immediate_transaction(db, kSettingsReadFailed, [&] { document = *load(db, locked.key(), true); });
  return document;
}

void require_readable_settings(const storage::LocalStore& store) {
  const auto locked = store.lock();
  const std::optional<std::string> text = read_stored_text(locked.db());
  if (!text) return;
  try {
    static_cast<void>(parse_tree(*text));
  } catch (const Failure& failure) { throw Failure("DICTATION_SETTINGS_UNREADABLE", failure.code()); }
}

void save_dictation_settings(const storage::LocalStore& store, const DictationSettings& document) {
  check_storable(document);
  const auto locked = store.lock();
  storage::Connection& db = locked.db();
  in_immediate_transaction(db, kSettingsSaveFailed, [&] { save_in(db, document); });
}

void save_dictation_settings_if_unchanged(const storage::LocalStore& store, const DictationSettings& document,
                                          std::uint64_t read_revision) {
  check_storable(document);
  const auto locked = store.lock();
  storage::Connection& db = locked.db();
  in_immediate_transaction(db, kSettingsSaveFailed, [&] {
    if (stored_revision(db) != read_revision) throw Failure(std::string(kSettingsChanged));
    save_in(db, document);
  });
}

}  // namespace quorvel::settings
