/*
 * Runs posted jobs in order on the thread that calls run() or run_pending(), which records itself
 * as the main thread. One mutex guards the queue, the stop flag and that thread's id. Jobs run and
 * die outside the lock.
 */
#include "src/runtime/main_thread.hpp"

#include "base/log.hpp"

namespace quorvel::runtime {
namespace {

void run_job(std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& error) { log::error("main_thread_job_failure", {}, failure_code(error)); }
}

}  // namespace

QueuedMainThread::~QueuedMainThread() { stop(); }

void QueuedMainThread::post_main(std::function<void()> job) {
  {
    MutexLock lock(mutex_);
    if (stopped_) return;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

bool QueuedMainThread::is_main_thread() const {
  MutexLock lock(mutex_);
  return main_ == std::this_thread::get_id();
}

void QueuedMainThread::run() {
  MutexLock lock(mutex_);
  main_ = std::this_thread::get_id();
  for (;;) {
    wake_.wait(mutex_, [&]() QV_REQUIRES(mutex_) { return stopped_ || !jobs_.empty(); });
    if (stopped_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    // Unlocked so that the job can itself call post_main() or stop(), which take the same mutex.
    lock.unlock();
    run_job(job);
    job = nullptr;  // its captures die on the main thread too
    lock.lock();
  }
}

std::size_t QueuedMainThread::run_pending() {
  std::deque<std::function<void()>> jobs;
  {
    MutexLock lock(mutex_);
    main_ = std::this_thread::get_id();
    jobs.swap(jobs_);
  }
  // Jobs that these post land in jobs_ and wait for the next call.
  for (auto& job : jobs) run_job(job);
  return jobs.size();
}

void QueuedMainThread::stop() {
  // Declared outside the locked block, so the jobs die after the unlock; a dropped MainCall wakes
  // its waiter with a failure.
  std::deque<std::function<void()>> dropped;
  {
    MutexLock lock(mutex_);
    stopped_ = true;
    dropped.swap(jobs_);
  }
  wake_.notify_all();
}

}  // namespace quorvel::runtime
