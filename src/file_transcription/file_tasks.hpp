// The file-task queue: every stored task in queue order, the slot of the task being processed, each
// task's working folder (named by its id) under the tasks root "file-transcription", and the event
// "quorvel://file-task-changed". No worker runs yet, so nothing here starts a task. Thread-safe:
// one mutex over the list and the slot, taken before the store's; the change callback runs with it
// released.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.hpp"
#include "src/file_transcription/task.hpp"
#include "src/storage/local_store.hpp"

namespace quorvel::file_transcription {

inline constexpr std::string_view kTasksFolder = "file-transcription";
inline constexpr std::string_view kTaskChangedEvent = "quorvel://file-task-changed";

// The id of the history record a task's result goes to: its base record's id, else the version-5
// UUID (OID namespace) of "quorvel-macos/file-transcription-history/" + the task id.
std::string history_id(const FileTask& task);

class FileTasks {
 public:
  // `notify` sends "quorvel://file-task-changed"; `root` holds the tasks' working folders.
  FileTasks(storage::LocalStore store, std::filesystem::path root, std::function<void()> notify);

  // Reads the stored tasks, oldest first (a row that cannot be read is logged and left out), applies
  // the start-up transitions, removes the files they leave behind (never through a tasks root that
  // is not a real folder) and writes the tasks back in one transaction. Throws the store's failure.
  void load() QV_EXCLUDES(mutex_);
  std::vector<FileTask> tasks() const QV_EXCLUDES(mutex_);
  // The task being processed, if any.
  void set_running(std::optional<std::string> id) QV_EXCLUDES(mutex_);

  // True while a task is being processed.
  bool busy() const QV_EXCLUDES(mutex_);
  // A task is being processed, or one is "preparing", "queued" or "transcribing".
  bool has_work() const QV_EXCLUDES(mutex_);
  // Deletes the tasks whose result goes to the history record `history_id` (each one's working
  // folder, row and place in the queue, in queue order), then announces the change, also when none
  // was linked. "FILE_TASK_BUSY" (nothing deleted) while one of them is being processed,
  // "FILE_TASK_DATA_INVALID" (a task id is no UUID), "FILE_CLEANUP_FAILED" (the tasks root is not a
  // real folder, or a folder stays), or the store's failure; a failure leaves the tasks before it
  // deleted and announces nothing.
  void delete_history_tasks(std::string_view history_id) QV_EXCLUDES(mutex_);

 private:
  storage::LocalStore store_;
  std::filesystem::path root_;
  std::function<void()> notify_;
  mutable Mutex mutex_;
  std::vector<FileTask> tasks_ QV_GUARDED_BY(mutex_);
  std::optional<std::string> running_ QV_GUARDED_BY(mutex_);
};

}  // namespace quorvel::file_transcription
