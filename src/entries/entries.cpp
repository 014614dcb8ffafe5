/*
 * Stores local entries with title and body sealed, and reads them back as plain text. Writing
 * validates the entry, seals both fields and upserts the row; reading collects the rows of one
 * kind, newest first, and then opens each field. Sealing and opening are given the same key, kind,
 * id and field name, so these must agree between the two paths. Refused input is reported as an
 * optional Failure by the validators and thrown by the read and write functions.
 */
#include "src/entries/entries.hpp"

#include "base/text.hpp"
#include "core/request.hpp"
#include "src/entries/validation.hpp"

namespace quorvel::entries {
namespace {

constexpr std::string_view kReadEntries =
    "SELECT id, title_cipher, body_cipher, keyboard_enabled, created_at_unix\n"
    "             FROM local_entries WHERE kind=?1 ORDER BY created_at_unix DESC";
// Pins the exact text, line breaks and indentation included: an edit that changes its length stops
// the build until the number is changed too.
static_assert(kReadEntries.size() == 147);

// Writing an existing id replaces the whole row, its kind and creation time included. The kind has
// to change together with the ciphers, because it is an input to their sealing.
constexpr std::string_view kUpsertEntry =
    "INSERT INTO local_entries(id,kind,title_cipher,body_cipher,keyboard_enabled,created_at_unix)\n"
    "         VALUES(?1,?2,?3,?4,?5,?6)\n"
    "         ON CONFLICT(id) DO UPDATE SET title_cipher=excluded.title_cipher,\n"
    "           kind=excluded.kind, body_cipher=excluded.body_cipher,\n"
    "           keyboard_enabled=excluded.keyboard_enabled, created_at_unix=excluded.created_at_unix";
static_assert(kUpsertEntry.size() == 363);

constexpr std::string_view kReadFailed = "LOCAL_ENTRIES_READ_FAILED";

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Called for a column before its value is fetched, so a row with an unexpected type fails the read
// instead of yielding a converted value.
void require_column(const storage::Statement& row, int index, storage::ColumnType type) {
  if (row.column_type(index) != type) throw Failure(std::string(kReadFailed), "column type");
}

// A row as stored, with title and body still sealed.
struct StoredRow {
  std::string id;
  storage::Bytes title;
  storage::Bytes body;
  bool keyboard_enabled;
  std::int64_t created_at;
};

// Collects all rows before any field is opened. One bad row fails the whole read, and no partial
// list is returned.
std::vector<StoredRow> read_rows(storage::Connection& db, std::string_view kind) {
  std::vector<StoredRow> rows;
  try {
    auto query = db.prepare_cached(kReadEntries);
    query.bind(1, kind);
    while (query.step()) {
      require_column(query, 0, storage::ColumnType::Text);
      require_column(query, 1, storage::ColumnType::Blob);
      require_column(query, 2, storage::ColumnType::Blob);
      require_column(query, 3, storage::ColumnType::Integer);
      require_column(query, 4, storage::ColumnType::Integer);
      rows.push_back({query.column_text(0), query.column_blob(1), query.column_blob(2), query.column_int(3) != 0,
                      query.column_int(4)});
    }
  } catch (const Failure& failure) {
    // A failure that already has the read code, such as a column type mismatch, passes unchanged.
    // Others get that code and keep only their detail, so callers see one code for each Failure
    // raised while querying.
    if (failure.code() == kReadFailed) throw;
    throw Failure(std::string(kReadFailed), failure.detail());
  }
  return rows;
}

}  // namespace

std::vector<LocalEntry> read_entries_from(storage::Connection& db, const storage::RecordKey& key,
                                          std::string_view kind) {
  std::vector<LocalEntry> entries;
  for (auto& row : read_rows(db, kind)) {
    LocalEntry entry{row.id,
                     std::string(kind),
                     storage::open_field(key, kind, row.id, storage::SealedField::Title, row.title),
                     storage::open_field(key, kind, row.id, storage::SealedField::Body, row.body),
                     row.keyboard_enabled,
                     row.created_at};
    if (kind == "vocabulary") {
      // Stored vocabulary is checked again once opened, with the size, blank and NUL rules only,
      // not the field checks used on writing. One entry that fails ends the read for the whole
      // kind.
      if (auto error = validate_vocabulary(entry.title, entry.body)) throw *error;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// The row takes `id` and `created_at` from the parameters; the entry's own values for these are
// ignored. The returned entry carries the parameters, so it matches what was stored.
LocalEntry write_entry(storage::Connection& db, const storage::RecordKey& key, std::string_view id,
                       std::int64_t created_at, const LocalEntry& entry) {
  // Checked before anything is sealed, so a refused entry leaves the table untouched.
  if (auto error = validate_entry(entry)) throw *error;
  const auto title = storage::seal_field(key, entry.kind, id, storage::SealedField::Title, entry.title);
  const auto body = storage::seal_field(key, entry.kind, id, storage::SealedField::Body, entry.body);
  db.prepare_cached(kUpsertEntry)
      .bind(1, id)
      .bind(2, entry.kind)
      .bind(3, title)
      .bind(4, body)
      .bind(5, std::int64_t{entry.keyboard_enabled ? 1 : 0})
      .bind(6, created_at)
      .run();
  return {std::string(id), entry.kind, entry.title, entry.body, entry.keyboard_enabled, created_at};
}

std::int64_t entry_count(storage::Connection& db, std::string_view kind) {
  auto query = db.prepare("SELECT COUNT(*) FROM local_entries WHERE kind=?1");
  query.bind(1, kind);
  // COUNT without grouping yields exactly one row, with 0 when the kind has no entries, so the
  // column can be read after a single step.
  query.step();
  return query.column_int(0);
}

std::optional<Failure> validate_kind(std::string_view kind) {
  if (kind == "style" || kind == "snippet" || kind == "history" || kind == "vocabulary") return std::nullopt;
  return Failure("LOCAL_ENTRY_KIND_INVALID");
}

// The kind's own rules run first and decide the code when several checks would fail. The kind
// itself is not judged here: one without a branch, such as "history", gets only the size and NUL
// checks at the end.
std::optional<Failure> validate_entry(const LocalEntry& entry) {
  if (entry.kind == "vocabulary") {
    // The field check's code travels as the detail, which the command layer keeps in its answer
    // for this code. A snippet answers the field check's code directly.
    if (auto code = entry_validation::validate_fields("vocabulary", entry.title, entry.body))
      return Failure("LOCAL_VOCABULARY_INVALID", *code);
  } else if (entry.kind == "snippet") {
    if (auto code = entry_validation::validate_fields("snippet", entry.title, entry.body))
      return Failure(std::string(*code));
  } else if (entry.kind == "style") {
    // A style entry holds two enum names: the title must name a category and the body a variant.
    if (!json::enum_from_name<murmelin_core::StyleCategory>(entry.title) ||
        !json::enum_from_name<murmelin_core::StyleVariant>(entry.body))
      return Failure("LOCAL_STYLE_INVALID");
  }
  // Limits count bytes, not characters, and a text of exactly the limit passes.
  if (entry.title.size() > kEntryLimits.title_bytes || entry.body.size() > kEntryLimits.body_bytes ||
      has_nul(entry.title) || has_nul(entry.body))
    return Failure("LOCAL_ENTRY_INVALID");
  return std::nullopt;
}

// Both sides share one byte limit and may hold no NUL. Only the preferred text must be more than
// blank; an empty source passes here.
std::optional<Failure> validate_vocabulary(std::string_view source, std::string_view preferred) {
  const auto side = kEntryLimits.vocabulary_side_bytes;
  if (source.size() > side || has_nul(source) || preferred.size() > side || text::is_blank(preferred) ||
      has_nul(preferred))
    return Failure("LOCAL_VOCABULARY_INVALID");
  return std::nullopt;
}

}  // namespace quorvel::entries
