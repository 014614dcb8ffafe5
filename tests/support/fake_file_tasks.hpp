// Test support: a file-task queue that is busy while `running` is set, answers a chosen cleanup
// step, and takes history re-transcriptions when `history_session` is set (recording what it was
// given). Thread-safe for `running`.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"

#include "src/app/local_data_cleanup.hpp"
#include "src/app/services.hpp"

namespace quorvel::testing {

class FakeFileTasks final : public FileTaskActivity {
 public:
  bool busy() const override { return running; }
  bool has_work() const override { return running; }
  local_data_cleanup::Step clear_for_cleanup() override {
    ++clears;
    return answer;
  }

  void delete_history_tasks(std::string_view history_id) override {
    if (running) throw Failure("FILE_TASK_BUSY");
    deleted_for.emplace_back(history_id);
  }

  std::uint64_t enqueue_history(const history::HistoryRecord& record, const settings::DictationSettings& settings,
                                const std::vector<personalization::VocabularyEvidence>& vocabulary,
                                bool billing) override {
    if (!history_session) return FileTaskActivity::enqueue_history(record, settings, vocabulary, billing);
    enqueued.push_back({record, settings.asr_model, vocabulary.size(), billing});
    return *history_session;
  }
  bool cancel_history_session(std::uint64_t session) override {
    cancelled_sessions.push_back(session);
    return history_session == session;
  }

  struct Enqueued {
    history::HistoryRecord record;
    std::string asr_model;
    std::size_t vocabulary = 0;
    bool billing = false;
  };
  std::optional<std::uint64_t> history_session;
  std::vector<Enqueued> enqueued;
  std::vector<std::uint64_t> cancelled_sessions;

  std::atomic<bool> running = false;
  std::vector<std::string> deleted_for;
  local_data_cleanup::Step answer;
  int clears = 0;
};

}  // namespace quorvel::testing
