/*
 * Writes, deletes and reads the sealed file-task rows in local_entries, a table shared with other
 * kinds of entry, which is why the statements name the kind. A field is sealed and opened with the
 * same key, kind, id and field name.
 */
#include "src/file_transcription/task_rows.hpp"

#include "base/failure.hpp"
#include "src/storage/flags.hpp"

namespace quorvel::storage {
namespace {

// A conflicting id updates only a row that is itself a file task; a row of another kind is left
// alone and the save fails (changes() is 0).
constexpr std::string_view kUpsertFileTask =
    "INSERT INTO local_entries(id,kind,title_cipher,body_cipher,keyboard_enabled,created_at_unix)\n"
    "                VALUES(?1,'file_task_v1',?2,?3,0,?4) ON CONFLICT(id) DO UPDATE SET "
    "body_cipher=excluded.body_cipher WHERE kind='file_task_v1'";

}  // namespace

void save_file_tasks_with_consent(const LocalStore& store, std::span<const FileTaskRow> tasks, bool consent) {
  const auto locked = store.lock();
  Connection& db = locked.db();
  // Immediate mode takes SQLite's write lock at the start, not at the first write, so the consent
  // flag and the rows go in under one lock.
  Transaction transaction(db, TransactionMode::Immediate);
  if (consent) store_cloud_consent(db);
  auto upsert = db.prepare(kUpsertFileTask);
  for (const auto& task : tasks) {
    // Sealed on every save, but an existing row discards it, because the conflict branch updates
    // the body alone.
    const auto title = seal_field(locked.key(), kFileTaskKind, task.id, SealedField::Title, task.file_name);
    const auto body = seal_field(locked.key(), kFileTaskKind, task.id, SealedField::Body, task.body_json);
    // One prepared statement serves all tasks; SQLite refuses new bindings on a statement that has
    // run and was not reset.
    upsert.reset();
    upsert.bind(1, task.id).bind(2, title).bind(3, body).bind(4, task.created_at).run();
    // Thrown before commit(): if the second of three tasks conflicts, the first is not stored
    // either.
    if (db.changes() != 1) throw Failure("LOCAL_FILE_TASK_ID_CONFLICT");
  }
  transaction.commit();
}

void delete_file_task(const LocalStore& store, std::string_view id) {
  const auto locked = store.lock();
  locked.db().prepare("DELETE FROM local_entries WHERE id=?1 AND kind='file_task_v1'").bind(1, id).run();
}

std::vector<StoredFileTask> read_file_tasks(const LocalStore& store) {
  const auto locked = store.lock();
  auto query = locked.db().prepare(
      "SELECT id, body_cipher FROM local_entries WHERE kind='file_task_v1' ORDER BY created_at_unix, id");
  std::vector<StoredFileTask> tasks;
  while (query.step()) {
    StoredFileTask task{query.column_text(0), {}, {}};
    try {
      task.body_json = open_field(locked.key(), kFileTaskKind, task.id, SealedField::Body, query.column_blob(1));
    } catch (const Failure& failure) { task.unreadable = failure.code(); }
    tasks.push_back(std::move(task));
  }
  return tasks;
}

}  // namespace quorvel::storage
