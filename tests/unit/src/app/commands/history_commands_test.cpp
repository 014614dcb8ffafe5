#include "src/app/commands/history_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "native/qv.h"
#include "src/app/file_task_activity.hpp"
#include "src/app/startup.hpp"
#include "src/file_transcription/file_tasks.hpp"
#include "src/history/storage.hpp"
#include "src/long_tasks/record.hpp"
#include "src/long_tasks/rows.hpp"
#include "src/storage/local_data_lock.hpp"
#include "tests/support/app_fakes.hpp"
#include "tests/support/file_task_fixture.hpp"
#include "tests/support/history_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace quorvel {
namespace {

using history::HistoryRecord;
using history::testing::captured;
using history::testing::new_id;
using history::testing::plain;
using history::testing::present;
using history::testing::write_text;
namespace fs = std::filesystem;

// The desktop's opener as the native layer is handed it, recording what it is asked to show.
struct RecordingBrowser {
  // Static because the native service takes plain function pointers; the object itself travels
  // through context. The path is copied into a string, so the record outlives the caller's buffer.
  static bool reveal(void* context, const char* path) {
    auto* self = static_cast<RecordingBrowser*>(context);
    self->shown.emplace_back(path);
    return self->answer;
  }
  static bool open(void*, const char*) { return false; }
  std::vector<std::string> shown;
  bool answer = true;
};

// Refuses the one path set in refused and notes every path it is asked about, in order. While
// refused is empty, each real path is allowed.
class RefusingScope final : public AssetScope {
 public:
  bool allow_file(const fs::path& path) override {
    asked.push_back(path);
    return path != refused;
  }
  fs::path refused;
  std::vector<fs::path> asked;
};

class HistoryCommands : public testing::AppTest {
 protected:
  // The history parts are installed before the queue is fetched from app.file_tasks. The browser
  // already exists at this point, because default member initializers run before the constructor's
  // body.
  HistoryCommands() {
    install_history(app);
    queue = app.file_tasks->queue();
    const qv_opener_service opener{browser.get(), &RecordingBrowser::open, &RecordingBrowser::reveal};
    qv_install_opener_service(&opener);
  }
  // The opener holds a raw pointer to the browser. It is taken out here because the destructor's
  // body runs before the members are destroyed, so the native layer is not left with a dangling
  // context.
  ~HistoryCommands() override { qv_install_opener_service(nullptr); }

  // ASSERT leaves this method alone, not the calling test, so after a failed write the test
  // continues and its later checks fail too.
  void insert(const HistoryRecord& record) {
    const auto locked = app.store.lock();
    ASSERT_TRUE(history::write_history_record(locked, record));
  }
  // Reads the stored row itself, so it also finds records that list_history leaves out, such as
  // one marked as deleting.
  std::optional<HistoryRecord> stored(std::string_view id) {
    const auto locked = app.store.lock();
    return history::read_record(locked, id);
  }
  std::int64_t epoch() {
    const auto locked = app.store.lock();
    return history::permission(locked).epoch;
  }
  // The value is converted to the sorted form so that it compares with json::Value. A failed call
  // is reported but still returns its answer, and the test goes on.
  json::Value ok(std::string_view name, const json::Ordered& args = json::Ordered::object()) {
    const auto answer = call(name, args);
    EXPECT_TRUE(answer.ok) << name << ": " << json::write(answer.value);
    return json::sorted(answer.value);
  }
  // An answer that is no string comes back as its JSON text, so a mismatch shows what was answered
  // instead of throwing.
  std::string error(std::string_view name, const json::Ordered& args = json::Ordered::object()) {
    const auto answer = call(name, args);
    EXPECT_FALSE(answer.ok) << name;
    return answer.value.is_string() ? answer.value.get<std::string>() : json::write(answer.value);
  }
  // A stored file task with its working folder (unless `folder` is false).
  void add_task(const std::string& id, const std::optional<HistoryRecord>& base, bool folder = true) {
    file_transcription::FileTask task =
        file_transcription::testing::submitted_task(file_transcription::TaskStatus::Completed, id);
    // With a base, the task belongs to that record; without one, it belongs to the record whose id
    // is derived from the task.
    task.history_base = base;
    // This reaches the store but not the queue's memory, so the test calls queue->load once its
    // tasks are in place.
    file_transcription::save_tasks(app.store, std::vector{task}, false);
    if (folder) {
      fs::create_directories(task_root() / id);
      write_text(task_root() / id / "source.wav", "audio");
    }
  }
  fs::path task_root() const { return dirs().data / "file-transcription"; }
  // Links a journal to a record by history_id. The captured size matters: a journal with 0 bytes
  // is left alone when its record is deleted.
  std::string add_journal(const std::optional<std::string>& history_id, std::uint64_t captured_bytes) {
    long_tasks::Record record;
    record.id = new_id();
    record.history_id = history_id;
    record.created_at =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    record.captured = captured_bytes;
    long_tasks::write_long_task(app.store, record, true);
    return record.id;
  }
  std::vector<std::string> journal_ids() {
    std::vector<std::string> ids;
    for (const auto& record : long_tasks::read_long_tasks(app.store)) ids.push_back(record.id);
    // Ids are random, so they are sorted here and tests must sort the ids they expect in the same
    // way.
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  std::vector<std::string> task_row_ids() {
    std::vector<std::string> ids;
    for (const auto& row : file_transcription::read_file_tasks(app.store)) ids.push_back(row.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // Counts from the start of the test, so an expected 1 means one event for the whole command,
  // however many tasks it removed.
  std::size_t file_task_events() const { return events->payloads(file_transcription::kTaskChangedEvent).size(); }

  file_transcription::FileTasks* queue;
  std::shared_ptr<RecordingBrowser> browser = std::make_shared<RecordingBrowser>();
};

TEST_F(HistoryCommands, TheSwitchStartsOnAndEverySwitchOffRaisesTheEpoch) {
  EXPECT_EQ(ok("get_history_enabled"), json::Value(true));
  // Without the row the switch reads as on, so a store that has no such setting behaves like one
  // with history enabled.
  app.store.lock().db().execute("DELETE FROM local_settings WHERE key='history_enabled'");
  EXPECT_EQ(ok("get_history_enabled"), json::Value(true));
  EXPECT_EQ(ok("set_history_enabled", {{"enabled", false}}), json::Value(nullptr));
  EXPECT_EQ(ok("get_history_enabled"), json::Value(false));
  // Switching off what is already off still counts: the epoch is 2 after two calls, and switching
  // on leaves it at 2.
  ok("set_history_enabled", {{"enabled", false}});
  EXPECT_EQ(epoch(), 2);
  ok("set_history_enabled", {{"enabled", true}});
  EXPECT_EQ(epoch(), 2);
  EXPECT_EQ(ok("get_history_enabled"), json::Value(true));
}

// The three records differ in how far they got. One whose audio is pending is marked for deletion,
// one with its audio ready but its text outstanding is removed at once with its file, and a
// completed one is untouched.
TEST_F(HistoryCommands, SwitchingOffDiscardsOnlyRecordingsStillInProgress) {
  const HistoryRecord writing = captured(0, history::phase::kAsr, history::asset_state::kPending);
  const HistoryRecord recognising = captured(0, history::phase::kText, history::asset_state::kReady);
  const HistoryRecord finished = captured(0, history::phase::kCompleted, history::asset_state::kReady);
  for (const auto* r : {&writing, &recognising, &finished}) insert(*r);
  const auto recognising_wav = history::owned_paths(app.store.history_audio_dir(), recognising).wav;
  write_text(recognising_wav, "w");

  ok("set_history_enabled", {{"enabled", false}});
  EXPECT_EQ(stored(writing.id)->recording->phase, "deleting");  // its writer removes the row
  EXPECT_FALSE(stored(recognising.id));
  EXPECT_FALSE(present(recognising_wav));
  EXPECT_EQ(stored(finished.id), finished);
  // The record marked as deleting still has its row but is not listed, which leaves the finished
  // one.
  const json::Value listed = ok("list_history");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], finished.id);
}

// The refused record is the newer one, 200 against 100, so it comes first both in the answer and
// in the paths the scope is asked about.
TEST_F(HistoryCommands, ListHistoryAnswersTheRecordsAndDropsAPathTheScopeRefuses) {
  EXPECT_EQ(ok("list_history"), json::Value::array());
  HistoryRecord refused = plain("refused", 200);
  const fs::path refused_audio = app.store.history_audio_dir() / (refused.id + ".wav");
  write_text(refused_audio, "a");
  refused.audio_path = refused_audio.string();
  HistoryRecord allowed = plain("allowed", 100);
  const fs::path allowed_audio = app.store.history_audio_dir() / (allowed.id + ".mp3");
  write_text(allowed_audio, "a");
  allowed.audio_path = allowed_audio.string();
  insert(refused);
  insert(allowed);
  auto scope = std::make_unique<RefusingScope>();
  scope->refused = refused_audio;
  // Kept because the move below empties scope; the app owns the object from then on.
  RefusingScope* seen = scope.get();
  app.asset_scope = std::move(scope);

  testing::LogCapture log;
  const auto answer = call("list_history");
  ASSERT_TRUE(answer.ok);
  // The expected answer differs from the record in the audio path alone: a refused file costs the
  // record its path, not its place in the list.
  HistoryRecord expected_refused = refused;
  expected_refused.audio_path.reset();
  // Compares the written text and not parsed values, so the order of the fields is checked too.
  EXPECT_EQ(json::write(answer.value),
            "[" + history::to_text(expected_refused) + "," + history::to_text(allowed) + "]");
  EXPECT_EQ(seen->asked, (std::vector<fs::path>{refused_audio, allowed_audio}));
  EXPECT_NE(log.text().find("history_audio_scope_failure stage=history_list code=ASSET_SCOPE_FAILED"),
            std::string::npos);
  // The path is dropped from the answer only; the stored row keeps it for a later listing.
  EXPECT_EQ(stored(refused.id)->audio_path, refused_audio.string());
}

TEST_F(HistoryCommands, DeletingARecordTakesItsFileTasksFoldersAndItsOneJournal) {
  const std::string by_name = new_id();  // a task without a base record writes the record named after it
  // The id is replaced after the record is built, and the audio file's name is derived from the id
  // and the attempt. The name must therefore be computed again before the path is asked for, or
  // record and file would not match.
  HistoryRecord record = captured(0, history::phase::kCompleted, history::asset_state::kReady);
  record.id = file_transcription::history_id(
      file_transcription::testing::submitted_task(file_transcription::TaskStatus::Completed, by_name));
  record.recording->asset_name = history::asset_name(record.id, record.recording->attempt_id);
  const fs::path wav = history::owned_paths(app.store.history_audio_dir(), record).wav;
  write_text(wav, "w");
  record.audio_path = wav.string();
  insert(record);
  const std::string by_base = new_id();
  const std::string unrelated = new_id();
  add_task(by_base, record);
  add_task(by_name, std::nullopt, false);  // its folder is already gone
  add_task(unrelated, plain("other"));
  // Loaded after all three tasks are stored, so the checks on the queue's memory below start from
  // the full set.
  queue->load();
  // Both linked and idle point to the record, but idle has captured nothing. It does not make the
  // link ambiguous, so linked is deleted while idle and other stay.
  const std::string linked = add_journal(record.id, 3200);
  const std::string idle = add_journal(record.id, 0);
  const std::string other = add_journal(new_id(), 3200);

  EXPECT_EQ(ok("delete_history", {{"id", record.id}}), json::Value(nullptr));
  // Two tasks are removed, yet one event is sent.
  EXPECT_EQ(file_task_events(), 1u);
  EXPECT_EQ(task_row_ids(), std::vector<std::string>{unrelated});
  ASSERT_EQ(queue->tasks().size(), 1u);
  EXPECT_EQ(queue->tasks()[0].id, unrelated);
  EXPECT_FALSE(present(task_root() / by_base));
  EXPECT_TRUE(present(task_root() / unrelated / "source.wav"));
  EXPECT_FALSE(stored(record.id));
  EXPECT_FALSE(present(wav));
  std::vector<std::string> journals{idle, other};
  std::sort(journals.begin(), journals.end());
  EXPECT_EQ(journal_ids(), journals);
}

// No record is inserted: the id is known just to the task's base and to the journal. The command
// must therefore not stop at the absent row, or both would be left behind.
TEST_F(HistoryCommands, DeletingAnIdWithoutARowStillTakesItsTasksAndJournal) {
  const std::string id = new_id();
  const std::string task = new_id();
  HistoryRecord base = plain("gone");
  base.id = id;
  add_task(task, base);
  queue->load();
  add_journal(id, 3200);
  EXPECT_EQ(ok("delete_history", {{"id", id}}), json::Value(nullptr));
  EXPECT_TRUE(task_row_ids().empty());
  EXPECT_TRUE(journal_ids().empty());
  EXPECT_EQ(file_task_events(), 1u);
}

// With two journals that hold audio it is not clear which one belongs to the record, so neither is
// deleted. An assist entry leaves its journal alone even when there is just one.
TEST_F(HistoryCommands, JournalsStayWhenTwoAreLinkedOrTheRecordIsAnAssistEntry) {
  const HistoryRecord dictation = captured(0, history::phase::kCompleted, history::asset_state::kUnavailable);
  insert(dictation);
  add_journal(dictation.id, 1);
  add_journal(dictation.id, 2);
  ok("delete_history", {{"id", dictation.id}});
  // Both journals are still there, so the second half starts with two and has to look for its own
  // id instead of a count.
  EXPECT_EQ(journal_ids().size(), 2u);

  const HistoryRecord assist = HistoryRecord::assist("s", "r", "EDIT", std::nullopt, false);
  insert(assist);
  const std::string journal = add_journal(assist.id, 5);
  ok("delete_history", {{"id", assist.id}});
  EXPECT_FALSE(stored(assist.id));
  const auto ids = journal_ids();
  EXPECT_NE(std::find(ids.begin(), ids.end(), journal), ids.end());
}

// Each obstacle is set, tried and lifted before the next, so every code comes from one cause. The
// checks at the end show that no refusal had deleted a part of the record, its task or its
// journal.
TEST_F(HistoryCommands, DeletingIsRefusedWhileTheRecordIsInUse) {
  const HistoryRecord record = captured(0, history::phase::kCompleted, history::asset_state::kUnavailable);
  insert(record);
  const std::string task = new_id();
  add_task(task, record);
  queue->load();
  add_journal(record.id, 9);

  controller->history_id = record.id;
  EXPECT_EQ(error("delete_history", {{"id", record.id}}), "SESSION_BUSY");
  controller->history_id.reset();

  queue->set_running(task);
  EXPECT_EQ(error("delete_history", {{"id", record.id}}), "FILE_TASK_BUSY");
  queue->set_running(std::nullopt);

  {
    // Held within this block, so the lock is free again before the next obstacle is tried.
    const auto exclusive = storage::try_local_data_exclusive(app.local_data_lock);
    ASSERT_TRUE(exclusive);
    EXPECT_EQ(error("delete_history", {{"id", record.id}}), "LOCAL_DATA_BUSY");
  }
  app.update_installing = true;
  EXPECT_EQ(error("delete_history", {{"id", record.id}}), "SESSION_BUSY");
  app.update_installing = false;

  EXPECT_EQ(stored(record.id), record);
  EXPECT_EQ(task_row_ids(), std::vector<std::string>{task});
  EXPECT_EQ(journal_ids().size(), 1u);
  EXPECT_EQ(file_task_events(), 0u);
}

// Absent keys and wrong types are refused with the argument and command named, while "abc" is a
// proper string and fails later, as an id. The switch is still on afterwards, so the refused
// settings changed nothing.
TEST_F(HistoryCommands, InvalidArgumentsAnswerTheirErrors) {
  struct Case {
    const char* command;
    json::Ordered args;
    std::string error;
  };
  const Case cases[] = {
      {"delete_history", json::Ordered::object(),
       "invalid args `id` for command `delete_history`: command delete_history missing required key id"},
      {"delete_history",
       {{"id", 5}},
       "invalid args `id` for command `delete_history`: invalid type: integer, expected a string"},
      {"delete_history", {{"id", "abc"}}, "LOCAL_ENTRY_ID_INVALID"},
      {"set_history_enabled",
       {{"enabled", "no"}},
       "invalid args `enabled` for command `set_history_enabled`: invalid type: string, expected a boolean"},
      {"set_history_enabled", json::Ordered::object(),
       "invalid args `enabled` for command `set_history_enabled`: command set_history_enabled missing required key "
       "enabled"},
  };
  for (const auto& c : cases) EXPECT_EQ(error(c.command, c.args), c.error) << c.command << json::write(c.args);
  EXPECT_EQ(ok("get_history_enabled"), json::Value(true));
}

// The page reads these answers by their codes: a failure carrying detail inside the program answers
// its code alone, and what is stored stays.
TEST_F(HistoryCommands, FailuresAnswerTheirCodesAlone) {
  const HistoryRecord linked = captured(0, history::phase::kCompleted, history::asset_state::kReady);
  insert(linked);
  // The record's audio file is a link to this canary. The command refuses it as a whole: neither
  // the link nor the file behind it is removed.
  const fs::path canary = dirs().data / "canary.wav";
  write_text(canary, "keep");
  const fs::path wav = app.store.history_audio_dir() / linked.recording->asset_name;
  fs::create_symlink(canary, wav);
  EXPECT_EQ(error("delete_history", {{"id", linked.id}}), "LOCAL_HISTORY_AUDIO_INVALID");
  EXPECT_TRUE(present(wav));
  EXPECT_EQ(history::testing::read_bytes(canary), std::vector<std::uint8_t>({'k', 'e', 'e', 'p'}));

  const HistoryRecord moved = plain("moved");
  insert(moved);
  {
    // Shifts the time column by one and leaves the rest of the row as it was. The mismatch fails
    // the whole list instead of leaving out the one record.
    const auto locked = app.store.lock();
    locked.db()
        .prepare("UPDATE local_entries SET created_at_unix=created_at_unix+1 WHERE id=?1")
        .bind(1, moved.id)
        .run();
  }
  EXPECT_EQ(error("list_history"), "LOCAL_HISTORY_INVALID");

  // A tasks folder that is a link elsewhere is not followed.
  const HistoryRecord base = plain("base");
  const std::string task = new_id();
  // No folder is made here because the task's files go to the other directory. The base record is
  // not inserted either, since a delete reaches the tasks of an id without a row.
  add_task(task, base, false);
  queue->load();
  const fs::path elsewhere = dirs().data / "elsewhere";
  fs::create_directories(elsewhere / task);
  write_text(elsewhere / task / "source.wav", "audio");
  // The path must be free first, since creating a link fails where something already exists.
  fs::remove_all(task_root());
  fs::create_symlink(elsewhere, task_root());
  EXPECT_EQ(error("delete_history", {{"id", base.id}}), "FILE_CLEANUP_FAILED");
  EXPECT_TRUE(present(elsewhere / task / "source.wav"));
  // The task's row outlives the failed removal of its files, so a later delete can still find
  // them.
  EXPECT_EQ(task_row_ids(), std::vector<std::string>{task});
}

// Three outcomes are told apart: the folder is made and shown, the folder is there but the opener
// refuses, and the folder cannot be made because a file has its name.
TEST_F(HistoryCommands, OpenRecordingsDirectoryCreatesItPrivateAndShowsIt) {
  const fs::path folder = app.store.history_audio_dir();
  fs::remove_all(folder);
  EXPECT_EQ(ok("open_recordings_directory"), json::Value(nullptr));
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  // The mask keeps the permission bits and drops the file type, and 0700 leaves access to the
  // owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(browser->shown, std::vector<std::string>{folder.string()});

  browser->answer = false;
  EXPECT_EQ(error("open_recordings_directory"), "RECORDINGS_DIRECTORY_OPEN_FAILED");

  fs::remove_all(folder);
  write_text(folder, "a file where the folder belongs");
  EXPECT_EQ(error("open_recordings_directory"), "RECORDINGS_DIRECTORY_UNAVAILABLE");
}

// Uses the interfaces through which other parts of the app reach history, not the commands. A
// record without a target application still counts, as an empty entry in its place, newest first.
TEST_F(HistoryCommands, HistoryIsWhatTheCleanupAndTheStyleListsSee) {
  HistoryRecord with_target = plain("t", 200);
  with_target.target_application = styles::AppIdentity{"com.example.app", std::nullopt, "App"};
  insert(with_target);
  insert(plain("none", 100));
  EXPECT_EQ(app.history_targets->target_applications(),
            (std::vector<std::optional<styles::AppIdentity>>{with_target.target_application, std::nullopt}));
  // Unlike a fake that just counts, this clears real rows, which the empty list confirms.
  EXPECT_TRUE(app.history->clear_recording_rows());
  EXPECT_EQ(ok("list_history"), json::Value::array());
}

}  // namespace
}  // namespace quorvel
