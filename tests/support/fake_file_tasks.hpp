// Test support: a file-task queue that is busy while `running` is set and answers a chosen cleanup
// step. Thread-safe for `running`.
#pragma once

#include <atomic>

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

  std::atomic<bool> running = false;
  local_data_cleanup::Step answer;
  int clears = 0;
};

}  // namespace quorvel::testing
