/*
 * Turns journal records into sealed rows and back. A record is written as JSON, sealed under the
 * row kind, its id and the field, and opened with the same three values on reading. Every function
 * that touches the database takes the store lock itself, so none of them may be called with that
 * lock already held by the caller's own code path here.
 */
#include "src/long_tasks/rows.hpp"

#include <chrono>
#include <limits>

#include "base/failure.hpp"

namespace quorvel::long_tasks {
namespace {

using long_tasks::kRowKind;
using long_tasks::Record;

constexpr std::string_view kInsert =
    "INSERT INTO local_entries(id,kind,title_cipher,body_cipher,keyboard_enabled,created_at_unix) "
    "VALUES(?1,?2,?3,?4,0,?5)";
// Title and creation time keep their inserted values, so rewriting a record does not change its
// place in the list.
constexpr std::string_view kUpdate = "UPDATE local_entries SET body_cipher=?3 WHERE id=?1 AND kind=?2";
constexpr std::string_view kSelect =
    "SELECT id,body_cipher FROM local_entries WHERE kind=?1 ORDER BY created_at_unix DESC";
constexpr std::string_view kDelete = "DELETE FROM local_entries WHERE kind=?1 AND id=?2";

std::int64_t saturating_difference(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

std::vector<Record> read_all(const storage::LocalStore& store) {
  const auto locked = store.lock();
  auto query = locked.db().prepare(kSelect);
  query.bind(1, kRowKind);
  std::vector<Record> records;
  while (query.step()) {
    const std::string id = query.column_text(0);
    const std::string body = open_field(locked.key(), kRowKind, id, storage::SealedField::Body, query.column_blob(1));
    Record record = long_tasks::from_text(body);
    if (record.id != id) throw Failure("LONG_TASK_INVALID", "the body belongs to another journal");
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace

void write_long_task(const storage::LocalStore& store, const Record& record, bool insert) {
  const auto locked = store.lock();
  const std::string body_text = long_tasks::to_text(record);
  const auto body = seal_field(locked.key(), kRowKind, record.id, storage::SealedField::Body, body_text);
  storage::Connection& db = locked.db();
  if (insert) {
    const auto title = seal_field(locked.key(), kRowKind, record.id, storage::SealedField::Title, kLongTaskTitle);
    db.prepare(kInsert)
        .bind(1, record.id)
        .bind(2, kRowKind)
        .bind(3, title)
        .bind(4, body)
        .bind(5, record.created_at)
        .run();
    return;
  }
  db.prepare(kUpdate).bind(1, record.id).bind(2, kRowKind).bind(3, body).run();
  // The count is read under the same lock as the update. Zero rows means the journal was deleted,
  // and a late write must not bring it back.
  if (db.changes() != 1) throw Failure("LONG_TASK_CANCELLED");
}

std::vector<Record> read_long_tasks(const storage::LocalStore& store, const runtime::Clock& clock,
                                    const LongTaskLimits& limits) {
  // All rows are opened and parsed, and the lock released, before the first deletion, which takes
  // the lock again.
  std::vector<Record> records = read_all(store);
  const std::int64_t now = runtime::unix_seconds(clock);
  std::vector<Record> kept;
  kept.reserve(records.size());
  for (auto& record : records) {
    // With the default limit, a record created at 1000 is kept at 87400 and deleted at 87401. A
    // creation time in the future gives a negative age and is kept.
    if (saturating_difference(now, record.created_at) <= limits.max_age_seconds) {
      kept.push_back(std::move(record));
      continue;
    }
    delete_long_task(store, record.id);
  }
  return kept;
}

void delete_long_task(const storage::LocalStore& store, std::string_view id) {
  const auto locked = store.lock();
  locked.db().prepare(kDelete).bind(1, kRowKind).bind(2, id).run();
}

}  // namespace quorvel::long_tasks
