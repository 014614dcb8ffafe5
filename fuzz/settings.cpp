// The stored settings document and its migrations, on any stored text and style entry. Reading
// fails only with the documented codes and otherwise answers a document that validates; reading
// again answers the same document (the migrations ran once and were stored); saving that document
// and reading it back gives it again, and members this version does not know survive the save.
// The pure readers and checks of the document answer only their documented codes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>

#include "fuzz/contract.hpp"
#include "fuzz/support.hpp"
#include "src/entries/entries.hpp"
#include "src/recognition/route.hpp"
#include "src/settings/store.hpp"
#include "src/settings/validation.hpp"

using namespace quorvel;

namespace {

constexpr std::initializer_list<std::string_view> kValidationCodes = {
    "CONTEXT_VERSION_UNSUPPORTED", "STYLE_SELECTION_INVALID",    "STYLE_APP_ASSIGNMENT_INVALID",
    "STYLE_VERSION_UNSUPPORTED",   "DICTATION_SETTINGS_INVALID", "SHORTCUT_CONFLICT",
    "PROVIDER_CONFIG_INVALID",     "PROVIDER_PROTOCOL_INVALID",  "PROVIDER_URL_INVALID",
    "PROVIDER_NOT_FOUND"};

constexpr std::initializer_list<std::string_view> kReadCodes = {
    "SETTINGS_VERSION_UNSUPPORTED", "STYLE_VERSION_UNSUPPORTED",
    "CONTEXT_VERSION_UNSUPPORTED",  "DICTATION_SETTINGS_READ_FAILED",
    "LOCAL_ENTRIES_READ_FAILED",    "LOCAL_CIPHERTEXT_INVALID",
    "LOCAL_DECRYPTION_FAILED",      "LOCAL_PLAINTEXT_INVALID",
    "LOCAL_VOCABULARY_INVALID",     "LOCAL_STYLE_INVALID"};

fuzz::StoreHome& home() {
  static fuzz::StoreHome instance;
  return instance;
}

// The store as this input wants it: the settings row (or none) and at most one style entry.
void prepare(std::optional<std::string> row, const std::optional<entries::LocalEntry>& style) {
  const auto locked = home().store.lock();
  storage::Connection& db = locked.db();
  db.execute("DELETE FROM local_settings WHERE key='dictation_settings'");
  db.execute("DELETE FROM local_entries");
  if (row) db.prepare("INSERT INTO local_settings(key,value) VALUES('dictation_settings',?1)").bind(1, *row).run();
  if (style) {
    try {
      entries::write_entry(db, locked.key(), "0b6f5c1e-5a34-4c47-9a55-2f0a7f1e9d10", 1, *style);
    } catch (const Failure&) {
      // an entry the store refuses is simply not there
    }
  }
}

void check_document(const settings::DictationSettings& document) {
  if (const auto code = settings::validate(document))
    fuzz::require_code(Failure(std::string(*code)), kValidationCodes, "settings::validate");
  fuzz::only_codes({"TEXT_MODEL_DISABLED"}, "live_text_required",
                   [&] { (void)settings::live_text_required(document); });
  (void)recognition::supports_wav_fallback(document);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const bool row_present = input.ConsumeIntegralInRange(0, 7) != 0;
  std::optional<entries::LocalEntry> style;
  if (input.ConsumeBool()) {
    style = entries::LocalEntry{};
    style->kind = "style";
    style->title = input.ConsumeRandomLengthString(16);
    style->body = input.ConsumeRandomLengthString(16);
  }
  const std::string text = input.ConsumeRemainingBytesAsString();

  settings::DictationSettings decoded;
  if (fuzz::only_codes({json::kInvalid}, "settings::from_text", [&] { decoded = settings::from_text(text); }))
    check_document(decoded);

  prepare(row_present ? std::optional(text) : std::nullopt, style);
  settings::DictationSettings document;
  if (!fuzz::only_codes(kReadCodes, "dictation_settings",
                        [&] { document = settings::dictation_settings(home().store); }))
    return 0;
  settings::DictationSettings again;
  fuzz::require(fuzz::only_codes({}, "dictation_settings", [&] { again = settings::dictation_settings(home().store); }),
                "a document read once reads again");
  fuzz::require(again == document, "reading twice answers the same document");
  if (document.style_migration_error || document.context_migration_error) return 0;

  fuzz::require(!settings::validate(document), "a document read from the store validates");
  fuzz::require(document.style_migration_version == settings::kStyleMigrationVersion &&
                    document.context_migration_version == settings::kContextMigrationVersion,
                "a document read from the store is migrated");
  fuzz::require(fuzz::only_codes({}, "save_dictation_settings",
                                 [&] { settings::save_dictation_settings(home().store, document); }),
                "a document read from the store saves");
  fuzz::require(settings::dictation_settings(home().store) == document, "a saved document reads back as itself");

  // Members this version does not know are kept by the save.
  json::Value stored;
  try {
    stored = json::parse(text);
  } catch (const Failure&) { return 0; }
  if (!row_present || !stored.is_object()) return 0;
  const json::Value known = settings::to_tree(document);
  json::Value now;
  {
    const auto locked = home().store.lock();
    auto query = locked.db().prepare("SELECT value FROM local_settings WHERE key='dictation_settings'");
    fuzz::require(query.step(), "a saved document has its row");
    now = json::parse(query.column_text(0));
  }
  for (const auto& [key, value] : stored.items()) {
    if (known.contains(key)) continue;
    fuzz::require(now.contains(key) && now[key] == value, "an unknown member survives the save", key);
  }
  return 0;
}
