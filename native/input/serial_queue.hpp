// A serial queue: jobs run one at a time, in the order they were posted, on one worker thread that
// starts with the first post. Destruction runs the jobs already posted and joins the worker.
// post() and drain() are thread-safe; drain() must not be called from a job.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>

#include "base/mutex.hpp"

namespace quorvel::native {

class SerialQueue {
 public:
  explicit SerialQueue(std::string name) : name_(std::move(name)) {}
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;
  ~SerialQueue();

  void post(std::function<void()> job);
  // Waits until every job posted before this call has run.
  void drain();
  // Whether the caller runs on this queue's worker.
  bool on_queue() const;

 private:
  void work();

  const std::string name_;
  mutable Mutex mutex_;
  ConditionVariable changed_;
  std::deque<std::function<void()>> jobs_ QV_GUARDED_BY(mutex_);
  std::uint64_t posted_ QV_GUARDED_BY(mutex_) = 0;
  std::uint64_t done_ QV_GUARDED_BY(mutex_) = 0;
  bool stopping_ QV_GUARDED_BY(mutex_) = false;
  std::thread worker_ QV_GUARDED_BY(mutex_);
};

}  // namespace quorvel::native
