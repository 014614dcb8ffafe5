// The blocking pool: threads for work that blocks (store work, native calls, decoding, on-device
// recognition), apart from the runtime's workers. Threads start on demand up to a maximum and end
// after an idle keep-alive. It is a service of its io_context, so a coroutine finds it through its
// executor. submit() and spawn_blocking() are thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include "base/mutex.hpp"
#include "src/runtime/outcome.hpp"
#include "src/runtime/wait_slot.hpp"

namespace quorvel::runtime {

struct BlockingPoolLimits {
  std::size_t max_threads = 64;
  std::chrono::milliseconds keep_alive{10'000};
};

class BlockingPool : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit BlockingPool(asio::execution_context& context, BlockingPoolLimits limits = {});
  ~BlockingPool() override;

  // Queues `job`; it runs on a pool thread. Jobs submitted after shutdown are dropped.
  void submit(std::function<void()> job);

  // Lets the running jobs finish, drops the queued ones and joins every thread. Idempotent.
  void shutdown() override;

  std::size_t thread_count() const;

 private:
  void work();
  void join_retired(const MutexLock& lock) QV_REQUIRES(mutex_);

  const BlockingPoolLimits limits_;
  mutable Mutex mutex_;
  ConditionVariable wake_;
  std::deque<std::function<void()>> queue_ QV_GUARDED_BY(mutex_);
  std::list<std::thread> threads_ QV_GUARDED_BY(mutex_);
  std::vector<std::thread::id> retired_ QV_GUARDED_BY(mutex_);
  std::size_t idle_ QV_GUARDED_BY(mutex_) = 0;
  bool stopping_ QV_GUARDED_BY(mutex_) = false;
};

// The blocking pool of the io_context behind `executor` (made with default limits if it has none).
template <class Executor>
BlockingPool& blocking_pool_of(const Executor& executor) {
  return asio::use_service<BlockingPool>(asio::query(executor, asio::execution::context));
}

// Runs `work` on the blocking pool and resumes the calling coroutine with its result or exception.
// A cancellation (an abort) waits for the call to return and then ends the wait with
// operation_aborted, so `work` may borrow from the caller's frame; it is destroyed before the
// caller resumes.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F work) {
  using R = std::invoke_result_t<F&>;
  auto& pool = blocking_pool_of(co_await asio::this_coro::executor);
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  auto slot = detail::make_wait<detail::Outcome<R>>();
  pool.submit([slot, job = std::make_shared<F>(std::move(work))]() mutable {
    auto outcome = detail::capture_outcome(*job);
    job.reset();
    slot->complete(std::move(outcome));
  });
  auto outcome = co_await detail::wait_for(slot, detail::Interruptible::no);
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  co_return detail::unwrap<R>(std::move(outcome));
}

}  // namespace quorvel::runtime
