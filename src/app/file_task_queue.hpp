// The file-task queue as far as the history needs it until the file transcription takes it over:
// the stored tasks in queue order with the history record each one writes, the worker's
// current-task slot, each task's working folder under "file-transcription", and the change event.
// No worker runs here, so no task is ever started. Thread-safe: one mutex over the list and the
// slot, taken before the store's.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.hpp"
#include "src/app/services.hpp"
#include "src/history/record.hpp"
#include "src/storage/local_store.hpp"

namespace quorvel {

inline constexpr std::string_view kFileTaskFolder = "file-transcription";
inline constexpr std::string_view kFileTaskChangedEvent = "quorvel://file-task-changed";

struct QueuedFileTask {
  std::string id;
  std::optional<history::HistoryRecord> history_base;
  std::string status;
};

// The id of the history record a task writes: its base record's id, else the version-5 UUID (OID
// namespace) of "quorvel-macos/file-transcription-history/" + the task id.
std::string file_task_history_id(const QueuedFileTask& task);

class FileTaskQueue final : public FileTaskActivity {
 public:
  // `notify` sends "quorvel://file-task-changed"; `root` is the folder of the tasks' working folders.
  FileTaskQueue(storage::LocalStore store, std::filesystem::path root, std::function<void()> notify);

  // The stored tasks, oldest first; a row that cannot be read is logged and left out.
  void load();
  void add(QueuedFileTask task);
  // The task the worker runs, if any.
  void set_running(std::optional<std::string> id);
  std::vector<QueuedFileTask> tasks() const;

  bool busy() const override;
  bool has_work() const override;
  local_data_cleanup::Step clear_for_cleanup() override { return {}; }
  void delete_history_tasks(std::string_view history_id) override;

 private:
  storage::LocalStore store_;
  std::filesystem::path root_;
  std::function<void()> notify_;
  mutable Mutex mutex_;
  std::vector<QueuedFileTask> tasks_ QV_GUARDED_BY(mutex_);
  std::optional<std::string> running_ QV_GUARDED_BY(mutex_);
};

}  // namespace quorvel
