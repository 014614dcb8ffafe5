#include "src/runtime/blocking_pool.hpp"

#include <algorithm>

#include "base/failure.hpp"
#include "base/log.hpp"

namespace quorvel::runtime {

BlockingPool::BlockingPool(asio::execution_context& context, BlockingPoolLimits limits)
    : asio::execution_context::service(context), limits_(limits) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(std::function<void()> job) {
  MutexLock lock(mutex_);
  if (stopping_) return;
  join_retired(lock);
  queue_.push_back(std::move(job));
  if (queue_.size() > idle_ && threads_.size() < std::max<std::size_t>(limits_.max_threads, 1))
    threads_.emplace_back([this] { work(); });
  else wake_.notify_one();
}

void BlockingPool::shutdown() {
  std::deque<std::function<void()>> dropped;
  std::list<std::thread> threads;
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
    retired_.clear();
  }
  wake_.notify_all();
  for (auto& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) thread.detach();
    else thread.join();
  }
}

std::size_t BlockingPool::thread_count() const {
  MutexLock lock(mutex_);
  return threads_.size() - retired_.size();
}

void BlockingPool::work() {
  MutexLock lock(mutex_);
  while (!stopping_) {
    if (queue_.empty()) {
      ++idle_;
      const bool woke = wake_.wait_for(mutex_, limits_.keep_alive,
                                       [&]() QV_REQUIRES(mutex_) { return stopping_ || !queue_.empty(); });
      --idle_;
      if (!woke) break;
      continue;
    }
    {
      // The job (and whatever it holds) goes before the pool's mutex is taken again: a job's guard
      // may take a lock under which others submit work.
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (const std::exception& error) { log::error("blocking_job_failure", {}, failure_code(error)); }
    }
    lock.lock();
  }
  if (!stopping_) retired_.push_back(std::this_thread::get_id());
}

// A retired thread has left its loop and holds no lock; joining it here only waits for its exit.
void BlockingPool::join_retired(const MutexLock&) {
  for (auto id : retired_) {
    auto it = std::find_if(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == id; });
    if (it == threads_.end()) continue;
    it->join();
    threads_.erase(it);
  }
  retired_.clear();
}

}  // namespace quorvel::runtime
