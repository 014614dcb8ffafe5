/*
 * Translates between the application's types and the file-task queue's: a cleanup outcome becomes
 * a cleanup step, and a history record is queued with a configuration captured during the call.
 */
#include "src/app/file_task_activity.hpp"

#include "src/file_transcription/config.hpp"

namespace quorvel {

local_data_cleanup::Step QueuedFileTasks::clear_for_cleanup() {
  file_transcription::CleanupOutcome outcome = queue_->clear_for_cleanup();
  local_data_cleanup::Step step;
  step.issues = std::move(outcome.issues);
  step.removed = outcome.removed;
  return step;
}

std::uint64_t QueuedFileTasks::enqueue_history(const history::HistoryRecord& record,
                                               const settings::DictationSettings& settings,
                                               const std::vector<personalization::VocabularyEvidence>& vocabulary,
                                               bool billing_confirmed) {
  // The snippets are read with the configuration; the vocabulary is the one the action read.
  file_transcription::FileConfig config =
      file_transcription::capture_config(queue_->store(), settings, queue_->hosts());
  // Replaces the vocabulary of the captured configuration, so it stands between the capture and
  // the enqueue; an empty list leaves the task with none.
  config.vocabulary = vocabulary;
  return queue_->enqueue_history(record, config, billing_confirmed);
}

}  // namespace quorvel
