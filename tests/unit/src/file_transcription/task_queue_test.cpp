// The queue's operations on a real store and real task folders: admission, cancelling, consent,
// removal, the task list, retries, re-transcriptions of history records and the clearing of all
// tasks with its ownership rules.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "src/file_transcription/config.hpp"
#include "src/file_transcription/file_tasks.hpp"
#include "src/file_transcription/submission.hpp"
#include "src/file_transcription/task_rows.hpp"
#include "src/storage/flags.hpp"
#include "tests/support/failure_of.hpp"
#include "tests/support/file_task_fixture.hpp"
#include "tests/support/history_fixture.hpp"
#include "tests/support/store_fixture.hpp"

namespace quorvel::file_transcription {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::code_of;
using testing::segment;
using testing::submitted_task;

// The members are built in the order declared, and that order matters: the queue holds on to the
// store and its callback counts in notified, so both must exist before it. The queue is loaded in
// the constructor, so a test starts with a loaded, empty queue.
class TaskQueue : public quorvel::testing::StoreTest {
 protected:
  TaskQueue() : store(open_store()) { queue.load(); }

  // A task already in the queue, with its source copy.
  FileTask add(FileTask task) {
    // Folder and source copy come before the append, so the queue never holds a task without its
    // audio. This skips admission and its checks, which lets a test place a task in whatever state
    // it needs.
    fs::create_directories(queue.folder(task.id));
    std::ofstream(queue.folder(task.id) / task.source_copy) << "audio";
    queue.append({task});
    return task;
  }
  // Reads the row back from the store instead of asking the queue, so a change made in memory but
  // not saved is noticed. An unknown id fails the test without stopping it, and the caller goes on
  // with an empty task.
  FileTask stored(const std::string& id) {
    for (const auto& row : read_file_tasks(store))
      if (row.id == id) return read_task(row.body_json);
    ADD_FAILURE() << "no row " << id;
    return {};
  }
  std::size_t rows() { return read_file_tasks(store).size(); }
  // Derived from the fixture's own task, so the configuration matches the one that tasks made by
  // submitted_task carry.
  FileConfig current() const { return config_of(submitted_task()); }
  // Saves no tasks at all, just the consent flag, so consent can be given without moving a waiting
  // task.
  void give_consent() { save_tasks(store, {}, true); }

  storage::LocalStore store;
  int notified = 0;
  FileTasks queue{store, dirs().data / kTasksFolder, [this] { ++notified; }};
};

// A batch holds 1 to 15 files. The paths do not exist, so this check looks at names and number
// alone and touches no file.
TEST(ValidateBatch, CountsAndNamesDecideAdmission) {
  const settings::DictationSettings settings;
  const auto code = [&](std::vector<fs::path> paths) {
    return code_of([&] { validate_batch(paths, settings, ProviderHosts::built_in()); });
  };
  EXPECT_EQ(code({}), "FILE_BATCH_LIMIT");
  // The same path sixteen times: repeats count towards the limit, and the row below shows they are
  // not refused as such.
  EXPECT_EQ(code(std::vector<fs::path>(16, "/a/b.wav")), "FILE_BATCH_LIMIT");
  EXPECT_EQ(code(std::vector<fs::path>(15, "/a/b.wav")), "none");
  EXPECT_EQ(code({"/a/LOUD.WAV", "/a/b.mp3", "/a/c.M4a", "/a/d.aac"}), "none");
  // By the rules of std::filesystem, ".wav" is a name without an extension, and "b." has just a
  // dot for one. Each bad path comes after a good one, so a single bad file refuses the whole
  // batch.
  for (const char* refused : {"/a/.wav", "/a/b.", "/a/b", "/a/b.flac", "/a/..", "/"})
    EXPECT_EQ(code({"/a/b.wav", refused}), "FILE_FORMAT_UNSUPPORTED") << refused;
}

TEST_F(TaskQueue, SubmittingAMissingFileMakesNothing) {
  const fs::path present = dirs().data / "present.wav";
  std::ofstream(present) << "RIFF";
  EXPECT_EQ(code_of([&] {
              // The readable file comes first, so an implementation that copies as it goes would
              // leave its folder behind. The empty root and the zero rows show that a batch is
              // taken whole or not at all.
              submit_files(queue, {present, dirs().data / "missing.wav"}, current(), true);
            }),
            "FILE_UNREADABLE");
  EXPECT_TRUE(fs::is_empty(queue.root()));
  EXPECT_EQ(rows(), 0u);

  // The same call without consent still takes the file, but the task waits in AwaitingConsent.
  submit_files(queue, {present}, current(), false);
  const auto tasks = queue.tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].status, TaskStatus::AwaitingConsent);
  EXPECT_EQ(tasks[0].file_name, "present.wav");
  // The copy is the user's recording, so the modes are checked exactly: 0600 for the file and 0700
  // for its folder, which leaves group and others no access.
  struct stat info {};
  ASSERT_EQ(::stat((queue.folder(tasks[0].id) / "source.wav").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(queue.folder(tasks[0].id).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// Consent is one flag for the whole store, so confirming it for one task releases the others that
// wait for it.
TEST_F(TaskQueue, ConsentMovesEveryWaitingTaskInOneSave) {
  const FileTask first = add(submitted_task(TaskStatus::AwaitingConsent));
  const FileTask running = add(submitted_task(TaskStatus::Preparing));
  const FileTask second = add(submitted_task(TaskStatus::AwaitingConsent));
  // This task is not waiting for consent, so the call is refused, and the refusal must not switch
  // the flag on as a side effect.
  EXPECT_EQ(code_of([&] { queue.confirm_consent(running.id); }), "FILE_TASK_STATE_INVALID");
  EXPECT_FALSE(storage::cloud_consent(store));
  // Names the second task, yet the first must move as well.
  queue.confirm_consent(second.id);
  EXPECT_TRUE(storage::cloud_consent(store));
  EXPECT_EQ(stored(first.id).status, TaskStatus::Preparing);
  EXPECT_EQ(stored(second.id).status, TaskStatus::Preparing);
  // Memory and store must agree after the save.
  EXPECT_EQ(queue.task(first.id).status, TaskStatus::Preparing);
}

TEST_F(TaskQueue, CancelInItsThreeForms) {
  // Waiting: cancelled, its folder gone unless history holds its result.
  const FileTask waiting = add(submitted_task(TaskStatus::Queued));
  FileTask linked_task = submitted_task(TaskStatus::Queued);
  // The link has to be set before the task is added, because it decides whether cancel keeps the
  // folder.
  linked_task.history_linked = true;
  const FileTask linked = add(linked_task);
  queue.cancel(waiting.id);
  queue.cancel(linked.id);
  EXPECT_EQ(stored(waiting.id).status, TaskStatus::Cancelled);
  EXPECT_EQ(stored(waiting.id).error_code, "FILE_CANCELLED");
  EXPECT_FALSE(fs::exists(queue.folder(waiting.id)));
  EXPECT_TRUE(fs::exists(queue.folder(linked.id)));
  // A cancelled task has ended, so a second cancel is an error and not a silent success.
  EXPECT_EQ(code_of([&] { queue.cancel(waiting.id); }), "FILE_TASK_STATE_INVALID");
  EXPECT_EQ(code_of([&] { queue.cancel("nope"); }), "FILE_TASK_NOT_FOUND");

  // Running with a cloud request in flight: billing-uncertain, and the worker is told.
  const FileTask sending = add(submitted_task(TaskStatus::Queued));
  // Both earlier tasks are cancelled by now, so this reservation can just return the new one. It
  // also hands over the flag and signal through which a worker learns of a cancel.
  const auto running = queue.reserve_next();
  ASSERT_TRUE(running);
  ASSERT_EQ(running->id, sending.id) << "the only task left waiting";
  Segment sent = segment(0, 100);
  sent.in_flight = true;
  // Puts the task in the state of a request already sent. Cancelling cannot take that request
  // back, so the result is BillingUncertain instead of Cancelled.
  queue.update(sending.id, [&](FileTask& t) {
    t.status = TaskStatus::Transcribing;
    t.segments = {sent};
  });
  queue.cancel(sending.id);
  const FileTask uncertain = stored(sending.id);
  EXPECT_EQ(uncertain.status, TaskStatus::BillingUncertain);
  // The mark moves from in flight to uncertain, so the doubt about this segment is kept in the
  // store.
  EXPECT_TRUE(uncertain.segments[0].uncertain);
  EXPECT_FALSE(uncertain.segments[0].in_flight);
  // The worker is told in two ways, and both must be set.
  EXPECT_TRUE(running->cancelled->load());
  EXPECT_TRUE(running->cancel_signal->get());
  // The folder stays because a task in doubt can be retried, and a retry needs the source copy.
  EXPECT_TRUE(fs::exists(queue.folder(sending.id)));
}

TEST_F(TaskQueue, RemovalTakesOnlyEndedTasks) {
  const FileTask failed = add(submitted_task(TaskStatus::Failed));
  const FileTask done = add(submitted_task(TaskStatus::Completed));
  EXPECT_EQ(code_of([&] { queue.remove(done.id); }), "FILE_TASK_STATE_INVALID");
  // The folder is deleted beforehand to show that removal copes with one that is already gone.
  fs::remove_all(queue.folder(failed.id));
  queue.remove(failed.id);
  EXPECT_EQ(rows(), 1u);
  EXPECT_EQ(queue.tasks().size(), 1u);
}

TEST_F(TaskQueue, TheListShowsNineteenKeysNewestFirst) {
  EXPECT_EQ(json::write(queue.list()), "[]");
  FileTask older = submitted_task(TaskStatus::Completed);
  older.history_linked = true;
  // Both segments have text, so both count as completed.
  older.segments = {segment(0, 10, "a"), segment(5, 20, "b")};
  // One segment with a different model is enough to make the row report mixedModels.
  older.segments[1].effective_model = "second-model";
  older.result = "a b";
  add(older);
  FileTask newer = add(submitted_task(TaskStatus::Failed));
  // Failed would normally allow a retry; without the source copy it must not be offered.
  fs::remove(queue.folder(newer.id) / newer.source_copy);

  const json::Ordered list = queue.list();
  ASSERT_EQ(list.size(), 2u);
  // Collected in the order of the JSON, so the comparison checks the order of the keys as well as
  // their names.
  std::vector<std::string> keys;
  for (const auto& [key, value] : list[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "fileName", "durationMs", "createdAt", "completedAt", "status",
                                            "model", "language", "completedSegments", "totalSegments", "effectiveModel",
                                            "result", "errorCode", "busy", "billingOwner", "eventId", "retryable",
                                            "mixedModels", "replacementJobId"}));
  // Added last and shown first.
  EXPECT_EQ(list[0]["id"], newer.id);
  EXPECT_EQ(list[0]["retryable"], false) << "its source copy is gone";
  // The task is not linked to history, so there is no event to point to, although history_id could
  // work one out.
  EXPECT_EQ(list[0]["eventId"], nullptr);
  EXPECT_EQ(list[1]["eventId"], history_id(older));
  EXPECT_EQ(list[1]["completedSegments"], 2);
  EXPECT_EQ(list[1]["effectiveModel"], "second-model");
  EXPECT_EQ(list[1]["mixedModels"], true);
  EXPECT_EQ(list[1]["billingOwner"], "managed");
  EXPECT_EQ(list[1]["retryable"], true);
}

TEST(HistoryId, IsTheNameBasedIdOfTheTaskUnlessItHasABase) {
  FileTask task = submitted_task(TaskStatus::Queued, "0b7b3c2e-4b6d-4d1c-9a52-6a1f0c3b2d11");
  const std::string id = history_id(task);
  // Worked out from the task and not drawn at random: asking twice gives the same id.
  EXPECT_EQ(id, history_id(task));
  EXPECT_EQ(id.size(), 36u);
  // In the form 8-4-4-4-12 the third group starts at index 8 + 1 + 4 + 1 = 14, and its first digit
  // is the version.
  EXPECT_EQ(id[14], '5') << "a version-5 id";
  // With a base record the id is that record's own, so a new transcription belongs to the existing
  // entry.
  task.history_base = history::testing::plain("x");
  EXPECT_EQ(history_id(task), task.history_base->id);
}

// The guards of a retry in their order, then both ways of running a task again.
TEST_F(TaskQueue, RetryChecksItsGuardsInOrderThenRunsInPlaceOrAsANewJob) {
  // One segment is finished and one may have been charged, the mix that shows what a retry keeps
  // and what it runs again. Moving the start to 50 makes the second overlap the first, which ends
  // at 60.
  FileTask doubt = submitted_task(TaskStatus::BillingUncertain);
  Segment charged = segment(0, 100);
  charged.uncertain = true;
  doubt.segments = {segment(0, 60, "kept"), charged};
  doubt.segments[1].start = 50;
  add(doubt);
  const FileConfig config = current();
  const std::string fp = fingerprint(config);

  // The two booleans confirm the possible double charge and the full reprocessing. Both are given
  // here, so the stale fingerprint alone causes the refusal; the next call has the right
  // fingerprint and lacks the billing confirmation.
  EXPECT_EQ(code_of([&] { queue.retry_current(doubt.id, config, "stale", true, true); }), "FILE_CONFIG_CHANGED");
  EXPECT_EQ(code_of([&] { queue.retry_current(doubt.id, config, fp, false, true); }),
            "FILE_BILLING_CONFIRMATION_REQUIRED");
  EXPECT_EQ(stored(doubt.id), doubt) << "a refused retry changes nothing";
  // Stored before the first retry that is meant to succeed; the statuses expected below are Queued
  // and Preparing, not AwaitingConsent.
  give_consent();
  queue.retry_current(doubt.id, config, fp, true, false);
  const FileTask again = stored(doubt.id);
  EXPECT_EQ(again.status, TaskStatus::Queued);
  // The retry in place clears the doubt and asks for a new plan, but keeps the finished text, so
  // that part need not be transcribed again.
  EXPECT_TRUE(again.needs_replan);
  EXPECT_FALSE(again.segments[1].uncertain);
  EXPECT_EQ(again.segments[0].text, "kept");
  EXPECT_FALSE(again.error_code);
  EXPECT_EQ(again.config_epochs.size(), 2u);

  // Every segment has text: only a new job runs it again, and on a cloud route only when confirmed.
  FileTask whole = submitted_task(TaskStatus::Failed);
  whole.error_code = "FILE_LOCAL_PROCESSING_FAILED";
  whole.segments = {segment(0, 100, "all")};
  add(whole);
  EXPECT_EQ(code_of([&] { queue.retry_current(whole.id, config, fp, false, false); }),
            "FILE_REPROCESS_CONFIRMATION_REQUIRED");
  queue.retry_current(whole.id, config, fp, false, true);
  // The old task keeps its status and just gains a pointer to the job that replaces it.
  const FileTask linked = stored(whole.id);
  ASSERT_TRUE(linked.replacement_job_id);
  EXPECT_EQ(linked.status, TaskStatus::Failed);
  const FileTask fresh = stored(*linked.replacement_job_id);
  EXPECT_EQ(fresh.status, TaskStatus::Preparing);
  // The new job starts with no segments and with its own copy of the audio, so it does not depend
  // on the old folder.
  EXPECT_TRUE(fresh.segments.empty());
  EXPECT_TRUE(fs::exists(queue.folder(fresh.id) / fresh.source_copy));
  EXPECT_EQ(queue.tasks().back().id, fresh.id);

  const std::size_t before = rows();
  // Neither the fingerprint nor a confirmation is right, yet nothing is thrown: an existing
  // replacement is looked at before those guards. Repeating the request therefore cannot create a
  // second job.
  queue.retry_current(whole.id, config, "anything", false, false);
  EXPECT_EQ(rows(), before) << "a replaced task is retried by its replacement";

  // Fingerprint and confirmations are in order, so the missing copy is what refuses this retry.
  fs::remove(queue.folder(again.id) / again.source_copy);
  FileTask gone = again;
  EXPECT_EQ(code_of([&] { queue.retry_current(gone.id, config, fp, true, true); }), "FILE_SOURCE_UNAVAILABLE");
}

TEST_F(TaskQueue, AHistoryRecordIsQueuedOnceUntilItsTaskCompletes) {
  history::HistoryRecord record = history::testing::plain("text");
  // The record names no audio file yet.
  EXPECT_EQ(code_of([&] { queue.enqueue_history(record, current(), false); }), "HISTORY_SOURCE_UNAVAILABLE");
  // The capital extension shows that the copy gets a lower-case name, source.wav.
  const fs::path audio = dirs().data / (record.id + ".WAV");
  std::ofstream(audio) << "RIFF";
  record.audio_path = audio.string();
  const std::uint64_t first = queue.enqueue_history(record, current(), false);
  ASSERT_EQ(queue.tasks().size(), 1u);
  const FileTask task = queue.tasks()[0];
  EXPECT_EQ(task.source_copy, "source.wav");
  EXPECT_EQ(task.file_name, kHistoryRecordingName);
  EXPECT_EQ(task.status, TaskStatus::Preparing) << "without asking for consent";
  EXPECT_TRUE(task.history_linked);
  // The task takes the record's id as its history id, so its result belongs to that record and not
  // to a new one.
  EXPECT_EQ(history_id(task), record.id);

  // Ends the task without completing it, the condition under which the next request must reuse it.
  queue.settle(task.id, [](FileTask& t, bool) {
    t.status = TaskStatus::Failed;
    return true;
  });
  // Keeps the two requests at least two milliseconds apart, as the second session number must be
  // strictly greater than the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const std::uint64_t second = queue.enqueue_history(record, current(), false);
  ASSERT_EQ(queue.tasks().size(), 1u) << "the unfinished task is reused";
  EXPECT_GT(second, first);
  EXPECT_EQ(queue.tasks()[0].history_session, second);
  EXPECT_EQ(queue.tasks()[0].status, TaskStatus::Queued);

  // A task being worked on cannot be reused, so the same record is now refused.
  queue.set_running(task.id);
  EXPECT_EQ(code_of([&] { queue.enqueue_history(record, current(), false); }), "FILE_TASK_BUSY");
}

// Only what a task provably owns is deleted; a link or a foreign file keeps its task whole.
TEST_F(TaskQueue, ClearingDeletesOnlyWhatTheTasksOwn) {
  const FileTask plain = add(submitted_task(TaskStatus::Completed));
  // The normalized audio counts as the task's own file, so its presence does not hold back the
  // deletion.
  std::ofstream(queue.folder(plain.id) / kNormalizedAudioName) << "pcm";
  const FileTask foreign = add(submitted_task(TaskStatus::Failed));
  // One unknown file is enough to keep the whole task, including the source copy it does own.
  std::ofstream(queue.folder(foreign.id) / "notes.txt") << "mine";
  const FileTask linked = add(submitted_task(TaskStatus::Failed));
  const fs::path outside = dirs().data / "outside.wav";
  std::ofstream(outside) << "keep me";
  // The copy is swapped for a link under the expected name. Judging by name alone would pass it,
  // so the kind of file has to be checked as well.
  fs::remove(queue.folder(linked.id) / linked.source_copy);
  fs::create_symlink(outside, queue.folder(linked.id) / linked.source_copy);
  std::ofstream(queue.root() / "loose.txt") << "left alone";

  // One running task blocks the clearing as a whole: all three tasks are still there afterwards,
  // not just the busy one.
  queue.set_running(plain.id);
  const CleanupOutcome busy = queue.clear_for_cleanup();
  EXPECT_EQ(busy.issues, std::vector<std::string>{"FILE_TASK_BUSY"});
  EXPECT_EQ(queue.tasks().size(), 3u);
  queue.set_running(std::nullopt);

  const CleanupOutcome outcome = queue.clear_for_cleanup();
  // Two tasks are kept back for the same reason, but the issue is listed once.
  EXPECT_EQ(outcome.issues, std::vector<std::string>{"OWNERSHIP_UNVERIFIED"});
  // True although two tasks remain, so a caller has to read the issues too to know whether
  // everything went.
  EXPECT_TRUE(outcome.removed);
  EXPECT_FALSE(fs::exists(queue.folder(plain.id)));
  EXPECT_TRUE(fs::exists(queue.folder(foreign.id) / "notes.txt"));
  EXPECT_TRUE(fs::exists(queue.folder(foreign.id) / foreign.source_copy));
  EXPECT_TRUE(fs::is_symlink(queue.folder(linked.id) / linked.source_copy));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(queue.root() / "loose.txt"));
  // The kept tasks stay both in the store and in memory, so their folders still have an owner at
  // the next start.
  EXPECT_EQ(rows(), 2u);
  EXPECT_EQ(queue.tasks().size(), 2u);
}

TEST_F(TaskQueue, StartUpSweepsFoldersNoTaskOwns) {
  const FileTask kept = add(submitted_task(TaskStatus::Failed));
  // Has the form of a task id but no row in the store, which is what marks a folder as left over.
  const fs::path stray = queue.root() / "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
  fs::create_directories(stray);
  std::ofstream(stray / "source.wav") << "left by a crash";
  // No task has a name of this form, so the sweep must leave the folder alone.
  fs::create_directories(queue.root() / "not-a-task");
  // A second queue on the same store and root plays the next start of the program. The sweep
  // happens in load, so the folders must be in place before it is called.
  FileTasks reloaded(store, queue.root(), [] {});
  reloaded.load();
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_TRUE(fs::exists(queue.root() / "not-a-task"));
  EXPECT_TRUE(fs::exists(queue.folder(kept.id) / kept.source_copy));
}

}  // namespace
}  // namespace quorvel::file_transcription
