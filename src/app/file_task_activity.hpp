// The application's view of the file-task queue (FileTaskActivity) over the subsystem's own queue,
// which it owns. Thread-safe as the queue is.
#pragma once

#include <memory>
#include <string_view>

#include "src/app/services.hpp"
#include "src/file_transcription/file_tasks.hpp"

namespace quorvel {

class QueuedFileTasks final : public FileTaskActivity {
 public:
  explicit QueuedFileTasks(std::unique_ptr<file_transcription::FileTasks> queue) : queue_(std::move(queue)) {}

  file_transcription::FileTasks& queue() { return *queue_; }

  bool busy() const override { return queue_->busy(); }
  bool has_work() const override { return queue_->has_work(); }
  local_data_cleanup::Step clear_for_cleanup() override { return {}; }
  void delete_history_tasks(std::string_view history_id) override { queue_->delete_history_tasks(history_id); }

 private:
  std::unique_ptr<file_transcription::FileTasks> queue_;
};

}  // namespace quorvel
