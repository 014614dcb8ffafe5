/*
 * Checks how file tasks are kept as sealed rows of local_entries, and how the consent and
 * onboarding flags are kept in the same database. The tests save, read and delete through the
 * storage functions, then look at the raw tables with SQL to see what really changed. A save takes
 * a list of tasks and the consent together, and the failure tests require both to be undone as one
 * unit. Both suites share one fixture and differ in name alone.
 */
#include "src/file_transcription/task_rows.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "src/entries/entries.hpp"
#include "src/storage/flags.hpp"
#include "tests/support/failure_of.hpp"
#include "tests/support/store_fixture.hpp"

namespace quorvel::file_transcription {
namespace {

// The body is joined from plain strings, so id and status must need no JSON escaping: task("t",
// "a.wav", 1, "queued") gives {"id":"t","status":"queued"}. The id is copied while file_name is
// moved, because the braces are evaluated left to right and the body still needs the id
// afterwards.
file_transcription::FileTaskRow task(std::string id, std::string file_name, std::int64_t created, std::string status) {
  return {id, std::move(file_name), created, R"({"id":")" + id + R"(","status":")" + status + R"("})"};
}

class FlagsTest : public quorvel::testing::StoreTest {
 protected:
  FlagsTest() : store(open_store()) {}

  // Looks in sqlite_master instead of calling cloud_consent, since reading the consent creates the
  // table and would spoil the answer.
  bool preferences_table_exists() {
    auto query = store.lock().db().prepare(
        "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='audio_import_preferences'");
    query.step();
    return query.column_int(0) == 1;
  }
  // Returns -1 when the row is missing, which keeps that state apart from a stored 0.
  std::int64_t onboarding() {
    auto query = store.lock().db().prepare("SELECT value FROM local_settings WHERE key='onboarding_v1'");
    return query.step() ? query.column_int(0) : -1;
  }
  // Takes in rows of every kind, ordered by id so that two dumps can be compared directly. hex()
  // makes the sealed columns printable, so a single changed byte shows. keyboard_enabled is not
  // part of the dump.
  std::vector<std::string> row_dump() {
    std::vector<std::string> rows;
    auto query = store.lock().db().prepare(
        "SELECT id || '|' || kind || '|' || hex(title_cipher) || '|' || hex(body_cipher) || '|' || created_at_unix "
        "FROM local_entries ORDER BY id");
    while (query.step()) rows.push_back(query.column_text(0));
    return rows;
  }
  void sql(std::string_view text) { store.lock().db().execute(text); }

  storage::LocalStore store;
};

using FileTaskRowsTest = FlagsTest;

TEST_F(FileTaskRowsTest, SavesTasksSealedAndReadsThemBackOldestFirst) {
  // t2 and t0 share the creation time 200 and are saved with t2 first. Reading gives t1, t0, t2,
  // so a tie is settled by id and not by the order of saving.
  const std::vector<file_transcription::FileTaskRow> tasks = {
      task("t2", "b.wav", 200, "queued"), task("t1", "a.mp3", 100, "queued"), task("t0", "c.m4a", 200, "queued")};
  save_file_tasks_with_consent(store, tasks, false);
  const auto stored = file_transcription::read_file_tasks(store);
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].id, "t1");
  EXPECT_EQ(stored[1].id, "t0");
  EXPECT_EQ(stored[2].id, "t2");
  EXPECT_EQ(stored[2].body_json, tasks[0].body_json);
  {
    const auto locked = store.lock();
    auto query = locked.db().prepare("SELECT title_cipher, keyboard_enabled FROM local_entries WHERE id='t1'");
    ASSERT_TRUE(query.step());
    // Opens the raw column with the store's key, under the row's kind, id and field, to show that
    // the title column holds the sealed file name.
    EXPECT_EQ(open_field(locked.key(), "file_task_v1", "t1", storage::SealedField::Title, query.column_blob(0)),
              "a.mp3");
    EXPECT_EQ(query.column_int(1), 0);
  }
  EXPECT_FALSE(preferences_table_exists());  // consent false never touches the flag
}

// Saving a known id updates the row in place: the name and creation time of the first save win.
// Here the body turns to "completed" while "first.wav" and 100 stay, although the second save
// carries "renamed.wav" and 999.
TEST_F(FileTaskRowsTest, ASecondSaveReplacesOnlyTheBody) {
  save_file_tasks_with_consent(store, std::vector{task("t", "first.wav", 100, "queued")}, false);
  save_file_tasks_with_consent(store, std::vector{task("t", "renamed.wav", 999, "completed")}, false);
  const auto stored = file_transcription::read_file_tasks(store);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_NE(stored[0].body_json.find("completed"), std::string::npos);
  const auto locked = store.lock();
  auto query = locked.db().prepare("SELECT title_cipher, created_at_unix FROM local_entries WHERE id='t'");
  ASSERT_TRUE(query.step());
  EXPECT_EQ(open_field(locked.key(), "file_task_v1", "t", storage::SealedField::Title, query.column_blob(0)),
            "first.wav");
  EXPECT_EQ(query.column_int(1), 100);
}

// Used to overwrite the body of a vocabulary entry that shared the id, leaving a row that no longer opened.
TEST_F(FileTaskRowsTest, AnIdOfAnotherKindFailsTheSaveAndChangesNothing) {
  {
    const auto locked = store.lock();
    entries::write_entry(locked.db(), locked.key(), "shared", 5, {"", "vocabulary", "kwai", "Quorvel", false, 0});
  }
  const auto before = row_dump();
  // The valid task stands before the conflicting one, so a row written for "fresh" ahead of the
  // error would show up in the second dump.
  const std::vector<file_transcription::FileTaskRow> tasks = {task("fresh", "a.wav", 1, "queued"),
                                                              task("shared", "b.wav", 2, "queued")};
  EXPECT_EQ(quorvel::testing::code_of([&] { save_file_tasks_with_consent(store, tasks, true); }),
            "LOCAL_FILE_TASK_ID_CONFLICT");
  EXPECT_EQ(row_dump(), before);
  EXPECT_FALSE(cloud_consent(store));  // the consent of the failed save was rolled back too
  const auto locked = store.lock();
  // Reading the entry back proves that its sealed body still opens, which the comparison of bytes
  // alone does not show.
  EXPECT_EQ(entries::read_entries_from(locked.db(), locked.key(), "vocabulary").at(0).body, "Quorvel");
}

TEST_F(FileTaskRowsTest, AFailureRollsBackEveryTaskAndTheConsent) {
  save_file_tasks_with_consent(store, std::vector{task("old", "a.wav", 1, "queued")}, false);
  const auto before = row_dump();
  // ABORT undoes just the statement that raised it and leaves earlier changes of the transaction
  // in place. The unchanged dump below therefore depends on the save rolling back its whole
  // transaction.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON local_entries WHEN NEW.id='bad' BEGIN SELECT RAISE(ABORT,'refused'); "
      "END");
  // One update, one insert and then the refused insert, so both ways of writing a row have to be
  // undone.
  const std::vector<file_transcription::FileTaskRow> tasks = {
      task("old", "a.wav", 1, "done"), task("new", "n.wav", 2, "queued"), task("bad", "x.wav", 3, "queued")};
  EXPECT_EQ(quorvel::testing::code_of([&] { save_file_tasks_with_consent(store, tasks, true); }),
            "LOCAL_DATABASE_FAILED");
  EXPECT_EQ(row_dump(), before);
  EXPECT_FALSE(cloud_consent(store));
}

TEST_F(FileTaskRowsTest, DeletingTouchesOnlyFileTaskRows) {
  save_file_tasks_with_consent(store, std::vector{task("t", "a.wav", 1, "queued")}, false);
  {
    const auto locked = store.lock();
    entries::write_entry(locked.db(), locked.key(), "v", 5, {"", "vocabulary", "kwai", "Quorvel", false, 0});
  }
  // An id of another kind and an unknown id are both passed over without an error, and both rows
  // are still there afterwards.
  file_transcription::delete_file_task(store, "v");
  file_transcription::delete_file_task(store, "missing");
  EXPECT_EQ(row_dump().size(), 2u);
  file_transcription::delete_file_task(store, "t");
  EXPECT_TRUE(file_transcription::read_file_tasks(store).empty());
  EXPECT_EQ(entries::entry_count(store.lock().db(), "vocabulary"), 1);
}

// Used to fail the whole read, so one damaged row hid every task from the start-up.
TEST_F(FileTaskRowsTest, ABodyThatDoesNotOpenIsListedWithItsCodeBesideTheOthers) {
  save_file_tasks_with_consent(store, std::vector{task("a", "a.wav", 1, "queued"), task("b", "b.wav", 2, "queued")},
                               false);
  // Puts the intact sealed body of b into row a. It fails to open there because a sealed body is
  // tied to the row it was made for, so moving a cipher between ids makes it unreadable.
  sql("UPDATE local_entries SET body_cipher=(SELECT body_cipher FROM local_entries WHERE id='b') WHERE id='a'");
  const auto stored = file_transcription::read_file_tasks(store);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].id, "a");
  EXPECT_EQ(stored[0].unreadable, "LOCAL_DECRYPTION_FAILED");
  EXPECT_TRUE(stored[0].body_json.empty());
  EXPECT_EQ(stored[1].id, "b");
  EXPECT_TRUE(stored[1].unreadable.empty());
  EXPECT_FALSE(stored[1].body_json.empty());
}

TEST_F(FlagsTest, ConsentIsGrantedOnceAndOnlyAStoredOneCounts) {
  EXPECT_FALSE(cloud_consent(store));
  EXPECT_TRUE(preferences_table_exists());  // reading creates the table
  // An empty task list is allowed, which lets a save change the consent alone.
  file_transcription::save_file_tasks_with_consent(store, {}, false);
  EXPECT_FALSE(cloud_consent(store));
  file_transcription::save_file_tasks_with_consent(store, {}, true);
  EXPECT_TRUE(cloud_consent(store));
  file_transcription::save_file_tasks_with_consent(store, {}, false);  // never withdrawn
  EXPECT_TRUE(cloud_consent(store));
  // A number other than 1 counts as no consent, whereas the text below is reported as a database
  // failure and not taken for a refusal.
  sql("UPDATE audio_import_preferences SET value=2");
  EXPECT_FALSE(cloud_consent(store));
  sql("UPDATE audio_import_preferences SET value='yes'");
  EXPECT_EQ(quorvel::testing::code_of([&] { cloud_consent(store); }), "LOCAL_DATABASE_FAILED");
}

TEST_F(FlagsTest, CompletingOnboardingMovesItToOneFromAnyState) {
  // The starting points are a value of 2, a missing row, and the 1 left by the pass before, since
  // SELECT 1 changes nothing. The second call in each pass shows that repeating the step does no
  // harm.
  for (const char* before : {"UPDATE local_settings SET value=2 WHERE key='onboarding_v1'",
                             "DELETE FROM local_settings WHERE key='onboarding_v1'", "SELECT 1"}) {
    sql(before);
    complete_onboarding(store);
    EXPECT_EQ(onboarding(), 1) << before;
    complete_onboarding(store);
    EXPECT_EQ(onboarding(), 1);
  }
}

}  // namespace
}  // namespace quorvel::file_transcription
