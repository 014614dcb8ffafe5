/*
 * Lists, saves, deletes and clears the rows of local_entries on behalf of the entry commands. A
 * save normalises and validates the request first, then takes the store lock and an immediate
 * transaction in which it looks for conflicts, checks the limit and writes. History is listed like
 * the other kinds but cannot be saved or deleted by id here, and clearing it is passed to the
 * history store. The commands that write also hold the local-data guard for their whole run.
 */
#include "src/app/commands/entry_commands.hpp"

#include <chrono>

#include "base/failure.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "src/app/app_context.hpp"
#include "src/commands/registry.hpp"

namespace quorvel {
namespace {

using entries::LocalEntry;

constexpr std::string_view kVocabulary = "vocabulary";
constexpr std::string_view kSnippet = "snippet";
constexpr std::string_view kStyle = "style";
constexpr std::string_view kHistory = "history";

// validate_kind returns its failure instead of throwing it; this turns it into an exception for
// the callers.
void check_kind(std::string_view kind) {
  if (auto failure = entries::validate_kind(kind)) throw *failure;
}

// The kinds the user owns and the entry commands may write or delete.
bool user_kind(std::string_view kind) { return kind == kVocabulary || kind == kSnippet || kind == kStyle; }

void check_id(std::string_view id) {
  if (!uuid::parse(id)) throw Failure("LOCAL_ENTRY_ID_INVALID");
}

// The cast drops the fraction of a second: 1.9 s after the epoch is stored as 1.
std::int64_t unix_seconds(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

// Only ASCII letters are folded: "Tea" equals "TEA", while "É" and "é" stay different.
bool same_text(std::string_view a, std::string_view b) { return text::equals_ignore_ascii_case(a, b); }

// Whether `other` makes the new entry a duplicate under the rule of its kind.
bool duplicates(const LocalEntry& entry, const LocalEntry& other) {
  // Snippets clash on their title alone. For the other kinds a titled entry is compared by title
  // and an untitled one by body, and only with other untitled entries. So "qv"/"one" clashes with
  // "QV"/"two", and ""/"Tea" with ""/"tea", but ""/"Tea" does not clash with "qv"/"Tea".
  if (entry.kind == kSnippet) return !other.title.empty() && same_text(other.title, entry.title);
  if (!entry.title.empty()) return same_text(other.title, entry.title);
  return other.title.empty() && same_text(other.body, entry.body);
}

struct ExistingRow {
  std::string kind;
  std::int64_t created_at_unix;
};

// Looks the id up across all kinds, so that the caller can tell a free id from one used by a row
// of another kind.
std::optional<ExistingRow> existing_row(storage::Connection& db, std::string_view id) {
  auto statement = db.prepare("SELECT kind, created_at_unix FROM local_entries WHERE id=?1");
  statement.bind(1, id);
  if (!statement.step()) return std::nullopt;
  return ExistingRow{statement.column_text(0), statement.column_int(1)};
}

// A user entry of another id with the same identity, or the limit of the kind reached by a new entry.
void check_against_stored(storage::Connection& db, const storage::RecordKey& key, const LocalEntry& entry) {
  const std::vector<LocalEntry> stored = entries::read_entries_from(db, key, entry.kind);
  bool update = false;
  for (const auto& other : stored) {
    // The entry's own stored row is skipped, or saving it again unchanged would conflict with
    // itself. Finding it also marks the save as an update.
    if (other.id == entry.id) {
      update = true;
      continue;
    }
    if (duplicates(entry, other)) throw Failure("LOCAL_ENTRY_CONFLICT");
  }
  // An update adds no row, so it passes even when the kind is full. A new entry is refused once
  // the count equals the limit: with one place left it is stored, and the next one fails.
  if (!update && entries::entry_count(db, entry.kind) >= kEntryCommandLimits.entries_per_kind)
    throw Failure("LOCAL_ENTRY_LIMIT_EXCEEDED");
}

json::Ordered entries_json(const std::vector<LocalEntry>& entries) { return json::encode(entries); }

}  // namespace

// Only the kind's name is checked, so history can be listed although save_entry refuses it. The
// lock is held until the rows are read, since both the connection and the key come from it.
std::vector<LocalEntry> list_entries(const storage::LocalStore& store, std::string_view kind) {
  check_kind(kind);
  const auto locked = store.lock();
  return entries::read_entries_from(locked.db(), locked.key(), kind);
}

LocalEntry save_entry(const storage::LocalStore& store, SaveLocalEntry request, const runtime::Clock& clock) {
  LocalEntry entry;
  entry.kind = std::move(request.kind);
  // Reads entry.kind because request.kind has just been moved from. Snippets are always
  // keyboard-enabled, whatever the request says; for other kinds an absent flag means false.
  entry.keyboard_enabled = entry.kind == kSnippet || request.keyboard_enabled.value_or(false);
  check_kind(entry.kind);
  // "history" is a valid kind of the table, but its rows belong to the history store.
  if (!user_kind(entry.kind)) throw Failure("LOCAL_ENTRY_KIND_INVALID");

  const bool trims_title = entry.kind == kSnippet || entry.kind == kVocabulary;
  // Trimming comes before validation and comparison, so blanks around a snippet's trigger neither
  // count nor hide a duplicate. A style's title and body and a snippet's body are kept exactly as
  // given.
  entry.title = trims_title ? std::string(text::trim(request.title)) : std::move(request.title);
  entry.body = entry.kind == kVocabulary ? std::string(text::trim(request.body)) : std::move(request.body);
  if (auto failure = entries::validate_entry(entry)) throw *failure;

  // A request without an id gets a random one. A given id must parse as a UUID but need not exist
  // yet: one that names no row is treated as a new entry.
  entry.id = request.id ? std::move(*request.id) : uuid::hyphenated(uuid::random_v4());
  check_id(entry.id);

  // Declared before the transaction, so the store lock is released only after the transaction has
  // ended, on a throw as well.
  const auto locked = store.lock();
  storage::Connection& db = locked.db();
  // The checks and the write hold the write lock together: another process saving the same trigger
  // or pair, or the last entry under the limit, waits until this one is stored.
  storage::Transaction transaction(db, storage::TransactionMode::Immediate);
  const auto existing = existing_row(db, entry.id);
  // An id names one row: saving must not move another kind's row (a history record, a journal)
  // into this kind.
  if (existing && existing->kind != entry.kind) throw Failure("LOCAL_ENTRY_CONFLICT");
  // An update keeps the row's first creation time; only a new row takes the clock's.
  const std::int64_t created_at = existing ? existing->created_at_unix : unix_seconds(clock.wall_now());

  // Styles skip this step, so they may repeat one another and have no limit on their number here.
  if (entry.kind == kSnippet || entry.kind == kVocabulary) check_against_stored(db, locked.key(), entry);
  LocalEntry saved = entries::write_entry(db, locked.key(), entry.id, created_at, entry);
  transaction.commit();
  return saved;
}

// The kinds are restricted in the SQL itself, so the id of a history row deletes nothing. That
// case and an unknown id both end without an error.
void delete_entry(const storage::LocalStore& store, std::string_view id) {
  check_id(id);
  const auto locked = store.lock();
  auto statement =
      locked.db().prepare("DELETE FROM local_entries WHERE id=?1 AND kind IN ('vocabulary','snippet','style')");
  statement.bind(1, id);
  statement.run();
}

void clear_entries(const storage::LocalStore& store, std::string_view kind, HistoryClearing& history,
                   const FileTaskActivity& file_tasks) {
  // A running file task blocks clearing the history only; the other kinds can be cleared
  // meanwhile.
  if (kind == kHistory && file_tasks.busy()) throw Failure("FILE_TASK_BUSY");
  check_kind(kind);
  if (kind == kHistory) {
    // Returns before the store lock is taken here; the history part does its own clearing, and the
    // plain DELETE below never sees this kind.
    history.clear_recording_rows();
    return;
  }
  const auto locked = store.lock();
  auto statement = locked.db().prepare("DELETE FROM local_entries WHERE kind=?1");
  statement.bind(1, kind);
  statement.run();
}

void register_entry_commands(commands::CommandRegistry& registry) {
  using commands::Call;
  registry.add_sync("list_local_entries", [](const Call& call) -> json::Ordered {
    const auto kind = call.arg<std::string>("kind");
    return entries_json(list_entries(call.app().store, kind));
  });
  registry.add_sync("save_local_entry", [](const Call& call) -> json::Ordered {
    auto request = call.arg<SaveLocalEntry>("request");
    AppContext& app = call.app();
    // The guard is a named local so that it lasts until the save has returned; an unnamed
    // temporary would be released at the end of this line. Listing takes no such guard.
    const auto hold = local_data_read(app);
    return json::encode(save_entry(app.store, std::move(request)));
  });
  registry.add_sync("delete_local_entry", [](const Call& call) -> json::Ordered {
    const auto id = call.arg<std::string>("id");
    AppContext& app = call.app();
    const auto hold = local_data_read(app);
    delete_entry(app.store, id);
    return nullptr;
  });
  registry.add_sync("clear_local_entries", [](const Call& call) -> json::Ordered {
    const auto kind = call.arg<std::string>("kind");
    AppContext& app = call.app();
    const auto hold = local_data_read(app);
    clear_entries(app.store, kind, *app.history, *app.file_tasks);
    return nullptr;
  });
}

}  // namespace quorvel
