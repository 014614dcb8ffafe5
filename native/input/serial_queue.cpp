/*
 * Runs posted jobs on a worker that starts on demand and lets callers wait for them by count.
 * post() counts jobs in posted_, work() counts finished ones in done_, and drain() waits until the
 * second reaches the first as it stood at the call. One condition variable signals new work,
 * finished work and the stop.
 */
#include "native/input/serial_queue.hpp"

#include <pthread.h>

namespace quorvel::native {

SerialQueue::~SerialQueue() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // No post comes any more: the worker is joined without the mutex, which it needs to finish.
  if (worker_.joinable()) worker_.join();
}

void SerialQueue::post(std::function<void()> job) {
  {
    MutexLock lock(mutex_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
    ++posted_;
    if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
  }
  changed_.notify_all();
}

void SerialQueue::drain() {
  MutexLock lock(mutex_);
  const std::uint64_t target = posted_;
  changed_.wait(mutex_, [&]() QV_REQUIRES(mutex_) { return done_ >= target; });
}

bool SerialQueue::on_queue() const {
  MutexLock lock(mutex_);
  return worker_.get_id() == std::this_thread::get_id();
}

void SerialQueue::work() {
  ::pthread_setname_np(::pthread_self(), name_.substr(0, 15).c_str());
  MutexLock lock(mutex_);
  for (;;) {
    changed_.wait(mutex_, [&]() QV_REQUIRES(mutex_) { return stopping_ || !jobs_.empty(); });
    // Without a stop the wait ends only when there is a job, so this return leaves nothing queued
    // behind.
    if (jobs_.empty()) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    // Destroys the captures outside the mutex and before the job counts as done.
    job = nullptr;
    lock.lock();
    ++done_;
    changed_.notify_all();
  }
}

}  // namespace quorvel::native
