// The store's statements are fixed texts that other tools and recovery code rely on byte for byte;
// these tests trace what the connection really runs.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "src/entries/entries.hpp"
#include "src/file_transcription/task_rows.hpp"
#include "src/long_tasks/rows.hpp"
#include "src/storage/flags.hpp"
#include "tests/support/store_fixture.hpp"

namespace quorvel::storage {
namespace {

// Collects the text of each statement that runs on the store's connection, in order, so a test can
// compare the whole sequence. An extra, missing or reordered statement fails it just as a changed
// character does.
class StatementTexts : public testing::StoreTest {
 protected:
  StatementTexts() : store(open_store()) {
    // Tracing starts after the store is open, so the statements of the opening itself are not in
    // `ran`. The unnamed lock is released at the end of this line, before a test body takes its
    // own.
    sqlite3_trace_v2(store.lock().db().handle(), SQLITE_TRACE_STMT, &StatementTexts::record, &ran);
  }
  // Tracing has to stop here. `ran` is declared after `store` and so is destroyed before it, and a
  // statement run while the store closes would otherwise be recorded into a dead vector.
  ~StatementTexts() override { sqlite3_trace_v2(store.lock().db().handle(), 0, nullptr, nullptr); }

  // SQLite calls this when a statement starts running, with the pointer given at registration as
  // `context`. sqlite3_sql returns the text with its placeholders, so ?1 stays ?1 and no ids or
  // sealed bytes reach the comparison.
  static int record(unsigned, void* context, void* statement, void*) {
    static_cast<std::vector<std::string>*>(context)->push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(statement)));
    return 0;
  }

  LocalStore store;
  std::vector<std::string> ran;
};

TEST_F(StatementTexts, Entries) {
  {
    // These functions take the connection and key directly, so the test holds the lock itself. The
    // functions in the tests below take the store and are called without a lock, since a second
    // lock on the same thread stops the program.
    const auto locked = store.lock();
    entries::write_entry(locked.db(), locked.key(), "id", 1, {"", "snippet", "t", "b", true, 0});
    entries::read_entries_from(locked.db(), locked.key(), "snippet");
    entries::entry_count(locked.db(), "snippet");
  }
  EXPECT_EQ(ran, (std::vector<std::string>{
                     "INSERT INTO local_entries(id,kind,title_cipher,body_cipher,keyboard_enabled,created_at_unix)\n"
                     "         VALUES(?1,?2,?3,?4,?5,?6)\n"
                     "         ON CONFLICT(id) DO UPDATE SET title_cipher=excluded.title_cipher,\n"
                     "           kind=excluded.kind, body_cipher=excluded.body_cipher,\n"
                     "           keyboard_enabled=excluded.keyboard_enabled, created_at_unix=excluded.created_at_unix",
                     "SELECT id, title_cipher, body_cipher, keyboard_enabled, created_at_unix\n"
                     "             FROM local_entries WHERE kind=?1 ORDER BY created_at_unix DESC",
                     "SELECT COUNT(*) FROM local_entries WHERE kind=?1",
                 }));
}

TEST_F(StatementTexts, FileTasksAndFlags) {
  // Consent and rows are saved in one transaction, so they are stored together or not at all.
  // Passing true adds the two preference statements ahead of the row.
  save_file_tasks_with_consent(store, std::vector<file_transcription::FileTaskRow>{{"t", "a.wav", 1, "{}"}}, true);
  file_transcription::read_file_tasks(store);
  file_transcription::delete_file_task(store, "t");
  // The table is created before the read as well, so asking for consent also works in a database
  // where none was ever saved.
  cloud_consent(store);
  // The condition value!=1 leaves a row that is already complete untouched.
  complete_onboarding(store);
  const std::string create_preferences =
      "CREATE TABLE IF NOT EXISTS audio_import_preferences(key TEXT PRIMARY KEY,value INTEGER NOT NULL)";
  EXPECT_EQ(ran, (std::vector<std::string>{
                     // Write lock first: a read lock taken by the CREATE could not be raised once
                     // another process wrote, and the save would fail at once instead of waiting.
                     "BEGIN IMMEDIATE",
                     create_preferences,
                     "INSERT INTO audio_import_preferences(key,value) VALUES('cloud_consent',1) ON CONFLICT(key) "
                     "DO UPDATE SET value=1",
                     // Limited to rows of its own kind: an id of another kind is never overwritten.
                     "INSERT INTO local_entries(id,kind,title_cipher,body_cipher,keyboard_enabled,created_at_unix)\n"
                     "                VALUES(?1,'file_task_v1',?2,?3,0,?4) ON CONFLICT(id) DO UPDATE SET "
                     "body_cipher=excluded.body_cipher WHERE kind='file_task_v1'",
                     "COMMIT",
                     "SELECT id, body_cipher FROM local_entries WHERE kind='file_task_v1' ORDER BY created_at_unix, id",
                     "DELETE FROM local_entries WHERE id=?1 AND kind='file_task_v1'",
                     create_preferences,
                     "SELECT value FROM audio_import_preferences WHERE key='cloud_consent'",
                     "INSERT INTO local_settings(key,value) VALUES('onboarding_v1',1) ON CONFLICT(key) DO UPDATE SET "
                     "value=1 WHERE value!=1",
                 }));
}

TEST_F(StatementTexts, LongTasks) {
  long_tasks::Record record;
  record.id = "j";
  record.created_at =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The flag chooses the statement: true inserts a new row, false updates an existing one. The
  // update replaces just the body, so title and creation time stay as first written, and it
  // changes nothing when no row has that id and kind.
  write_long_task(store, record, true);
  write_long_task(store, record, false);
  long_tasks::read_long_tasks(store);
  long_tasks::delete_long_task(store, "j");
  EXPECT_EQ(ran, (std::vector<std::string>{
                     "INSERT INTO local_entries(id,kind,title_cipher,body_cipher,keyboard_enabled,created_at_unix) "
                     "VALUES(?1,?2,?3,?4,0,?5)",
                     "UPDATE local_entries SET body_cipher=?3 WHERE id=?1 AND kind=?2",
                     "SELECT id,body_cipher FROM local_entries WHERE kind=?1 ORDER BY created_at_unix DESC",
                     "DELETE FROM local_entries WHERE kind=?1 AND id=?2",
                 }));
}

}  // namespace
}  // namespace quorvel::storage
