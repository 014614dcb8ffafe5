// Test support: a file-task queue that is busy while `running` is set and answers a chosen cleanup
// step. Thread-safe for `running`.
#pragma once

#include <atomic>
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

  std::atomic<bool> running = false;
  std::vector<std::string> deleted_for;
  local_data_cleanup::Step answer;
  int clears = 0;
};

}  // namespace quorvel::testing
