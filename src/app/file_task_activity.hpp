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

  file_transcription::FileTasks* queue() override { return queue_.get(); }

  bool busy() const override { return queue_->busy(); }
  bool has_work() const override { return queue_->has_work(); }
  local_data_cleanup::Step clear_for_cleanup() override;
  void delete_history_tasks(std::string_view history_id) override { queue_->delete_history_tasks(history_id); }
  // The record's recording with the settings in force and the user's vocabulary and snippets.
  std::uint64_t enqueue_history(const history::HistoryRecord& record, const settings::DictationSettings& settings,
                                const std::vector<personalization::VocabularyEvidence>& vocabulary,
                                bool billing_confirmed) override;
  bool cancel_history_session(std::uint64_t session) override { return queue_->cancel_history_session(session); }
  void stop() override { queue_->shutdown(); }

 private:
  std::unique_ptr<file_transcription::FileTasks> queue_;
};

}  // namespace quorvel
