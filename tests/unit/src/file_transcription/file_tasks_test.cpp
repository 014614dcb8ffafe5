/*
 * Tests how the task queue is rebuilt from the store by load, and how it stays in step with the
 * store and the task folders afterwards. The loading tests write rows, and folders where they
 * matter, before they call load, then compare the queue, the stored rows and the files on disk. A
 * callback counts notifications, which loading and a failed deletion leave at zero. The last test
 * covers the id of a task's history record.
 */
#include "src/file_transcription/file_tasks.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "src/file_transcription/recovery.hpp"
#include "src/file_transcription/task_rows.hpp"
#include "tests/support/failure_of.hpp"
#include "tests/support/file_task_fixture.hpp"
#include "tests/support/history_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/store_fixture.hpp"

namespace quorvel::file_transcription {
namespace {

namespace fs = std::filesystem;
using testing::segment;
using testing::submitted_task;

class FileTasksLoad : public quorvel::testing::StoreTest {
 protected:
  FileTasksLoad() : store(open_store()) {}

  fs::path root() const { return dirs().data / kTasksFolder; }
  // The task's folder with its source copy and its decoded audio.
  void folder_for(const FileTask& task) {
    fs::create_directories(root() / task.id);
    std::ofstream(root() / task.id / task.source_copy) << "audio";
    std::ofstream(root() / task.id / kNormalizedAudioName) << "pcm";
  }
  // Takes the body as raw text, so a row can hold JSON that write_task would not produce.
  void store_body(const FileTask& task, const std::string& body) {
    storage::save_file_tasks_with_consent(
        store, std::vector{storage::FileTaskRow{task.id, task.file_name, task.created_at, body}}, false);
  }
  std::map<std::string, std::string> stored_bodies() {
    std::map<std::string, std::string> out;
    for (const auto& row : storage::read_file_tasks(store)) out[row.id] = row.body_json;
    return out;
  }

  // Members are initialized in this order, so the store and the counter exist before the queue
  // that is built with them.
  storage::LocalStore store;
  int notified = 0;
  FileTasks queue{store, root(), [this] { ++notified; }};
};

TEST_F(FileTasksLoad, SettlesWhatAnEarlierRunLeftAndWritesItBack) {
  FileTask in_flight = submitted_task(TaskStatus::Transcribing);
  Segment sent = segment(0, 100);
  // The run ended with a request under way, so its outcome is unknown. load has to turn that into
  // an uncertain segment and a billing-uncertain task.
  sent.in_flight = true;
  in_flight.segments = {sent};
  in_flight.created_at = 1;
  FileTask cancelled = submitted_task(TaskStatus::Cancelled);
  cancelled.created_at = 2;
  FileTask linked = submitted_task(TaskStatus::Cancelled);
  // Apart from id and time, this flag is the difference from the plain cancelled task, and it
  // decides whether the source copy survives.
  linked.history_linked = true;
  linked.created_at = 3;
  FileTask unreadable = submitted_task(TaskStatus::Queued);
  unreadable.created_at = 4;
  for (const auto* task : {&in_flight, &cancelled, &linked, &unreadable}) folder_for(*task);

  json::Ordered with_extra = json::Ordered::parse(write_task(in_flight));
  with_extra["futureField"] = true;
  store_body(in_flight, json::write(with_extra));
  save_tasks(store, std::vector{cancelled, linked}, false);
  json::Ordered paused = json::Ordered::parse(write_task(unreadable));
  // The JSON stays valid, but the reader does not accept this status, so the row as a whole cannot
  // be loaded.
  paused["status"] = "paused";
  store_body(unreadable, json::write(paused));

  quorvel::testing::LogCapture log;
  queue.load();

  const std::vector<FileTask> tasks = queue.tasks();
  // Three of four: the bad row is logged and skipped, and does not stop the others from loading.
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0].id, in_flight.id);
  EXPECT_EQ(tasks[0].status, TaskStatus::BillingUncertain);
  EXPECT_EQ(tasks[0].error_code, std::string(kRequestInterrupted));
  EXPECT_TRUE(tasks[0].segments[0].uncertain);
  EXPECT_TRUE(tasks[0].needs_replan);
  EXPECT_EQ(tasks[1].id, cancelled.id);
  EXPECT_EQ(tasks[2].id, linked.id);
  EXPECT_NE(log.text().find("file_task_load_failure code=FILE_TASK_DATA_INVALID"), std::string::npos);

  // Written back as read (the unknown key dropped); the unreadable row is left as it was.
  const auto bodies = stored_bodies();
  EXPECT_EQ(bodies.at(in_flight.id), write_task(tasks[0]));
  EXPECT_EQ(bodies.at(unreadable.id), json::write(paused));

  // Decoded audio goes for the three tasks that loaded. The source copy stays for the interrupted
  // and the linked task, while the cancelled one loses its whole folder but keeps its place in the
  // queue. The unreadable task's folder is untouched.
  EXPECT_TRUE(fs::exists(root() / in_flight.id / "source.wav"));
  EXPECT_FALSE(fs::exists(root() / in_flight.id / kNormalizedAudioName));
  EXPECT_FALSE(fs::exists(root() / cancelled.id));
  EXPECT_TRUE(fs::exists(root() / linked.id / "source.wav"));
  EXPECT_FALSE(fs::exists(root() / linked.id / kNormalizedAudioName));
  EXPECT_TRUE(fs::exists(root() / unreadable.id / kNormalizedAudioName));
  EXPECT_FALSE(queue.has_work());
  EXPECT_EQ(notified, 0);
}

TEST_F(FileTasksLoad, RemovesNothingThroughATasksRootThatIsALink) {
  const FileTask cancelled = submitted_task(TaskStatus::Cancelled);
  save_tasks(store, std::vector{cancelled}, false);
  const fs::path elsewhere = dirs().data / "elsewhere";
  fs::create_directories(elsewhere / cancelled.id);
  std::ofstream(elsewhere / cancelled.id / "source.wav") << "audio";
  // With a real directory here, load would delete the cancelled task's folder, as the first test
  // shows. Through the link it deletes nothing, yet the task still loads.
  fs::create_symlink(elsewhere, root());
  queue.load();
  EXPECT_TRUE(fs::exists(elsewhere / cancelled.id / "source.wav"));
  EXPECT_EQ(queue.tasks().size(), 1u);
}

TEST_F(FileTasksLoad, WorkInTheQueueAndTheRunningSlot) {
  save_tasks(store, std::vector{submitted_task(TaskStatus::AwaitingConsent)}, false);
  queue.load();
  EXPECT_FALSE(queue.has_work());
  EXPECT_FALSE(queue.busy());
  save_tasks(store, std::vector{submitted_task(TaskStatus::Preparing)}, false);
  queue.load();
  EXPECT_TRUE(queue.has_work());
  // busy turns true once a task id is in the running slot. A task that awaits consent counts
  // neither as work nor as busy.
  queue.set_running(queue.tasks()[0].id);
  EXPECT_TRUE(queue.busy());
}

// A deletion that stops part way used to leave the tasks it had already deleted in the queue.
TEST_F(FileTasksLoad, ADeletionThatStopsPartWayKeepsTheQueueAsTheStoreHasIt) {
  const history::HistoryRecord record = history::testing::plain("base");
  FileTask first = submitted_task(TaskStatus::Completed);
  first.history_base = record;
  first.created_at = 1;
  // The bad id makes this task's deletion fail, and its later time puts it second, so the first
  // task is already gone by then. Both share one history base, so a single call reaches both.
  FileTask not_uuid = submitted_task(TaskStatus::Completed, "not-a-uuid");
  not_uuid.history_base = record;
  not_uuid.created_at = 2;
  save_tasks(store, std::vector{first, not_uuid}, false);
  folder_for(first);
  queue.load();
  ASSERT_EQ(queue.tasks().size(), 2u);

  EXPECT_EQ(quorvel::testing::code_of([&] { queue.delete_history_tasks(record.id); }), "FILE_TASK_DATA_INVALID");
  EXPECT_FALSE(fs::exists(root() / first.id));
  EXPECT_EQ(stored_bodies().count(first.id), 0u);
  ASSERT_EQ(queue.tasks().size(), 1u);
  EXPECT_EQ(queue.tasks()[0].id, "not-a-uuid");
  EXPECT_EQ(notified, 0);
}

TEST(FileTaskHistoryId, IsTheBaseRecordsIdElseANameBasedUuid) {
  // A fixed task id has to give a fixed history id, so the same task maps to the same record each
  // time. The 5 that opens the third group marks a version 5 UUID, which is derived from a name
  // and not random.
  FileTask task = submitted_task(TaskStatus::Queued, "0b9f6a52-4a0e-4c55-9d7c-2f1c3a4b5c6d");
  EXPECT_EQ(history_id(task), "e589d756-1232-528e-bddf-c9132b770683");
  task.history_base = history::testing::plain("x");
  EXPECT_EQ(history_id(task), task.history_base->id);
}

}  // namespace
}  // namespace quorvel::file_transcription
