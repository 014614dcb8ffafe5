// A blocking pool for tests: each job on its own thread, all joined when the pool ends.
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace quorvel::testing {

class JobThreads {
 public:
  JobThreads() = default;
  JobThreads(const JobThreads&) = delete;
  JobThreads& operator=(const JobThreads&) = delete;
  ~JobThreads() {
    for (auto& thread : threads_) thread.join();
  }

  void run(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    threads_.emplace_back(std::move(job));
  }

 private:
  std::mutex mutex_;
  std::list<std::thread> threads_;
};

}  // namespace quorvel::testing
