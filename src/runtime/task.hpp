// spawn() and Task<T>: a coroutine started on its own strand, with a handle that can abort it and
// join it from a coroutine or from a plain thread. Dropping the handle detaches the coroutine.
// Task members are thread-safe. An aborted coroutine is cancelled (asio terminal cancellation) in
// whatever it awaits and ends at that suspension point.
#pragma once

#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>

#include "base/failure.hpp"
#include "base/mutex.hpp"
#include "src/runtime/outcome.hpp"
#include "src/runtime/wait_slot.hpp"

namespace quorvel::runtime {

// The failure a join reports for a task that was aborted, or destroyed with its runtime.
inline constexpr const char* kTaskAborted = "TASK_ABORTED";

namespace detail {

template <class Work>
struct AwaitedOf;
template <class T, class Executor>
struct AwaitedOf<asio::awaitable<T, Executor>> {
  using type = T;
};
template <class Work>
using awaited_t = typename AwaitedOf<std::decay_t<Work>>::type;

template <class Work, bool = std::is_invocable_v<Work&>>
struct WorkResult {
  using type = awaited_t<Work>;
};
template <class Work>
struct WorkResult<Work, true> {
  using type = awaited_t<std::invoke_result_t<Work&>>;
};
template <class Work>
using work_result_t = typename WorkResult<Work>::type;

// Runs an awaitable, or the awaitable a callable returns (the callable, and with it its captures,
// lives in this frame until the work ends), and keeps what it returned or threw.
template <class T, class Work>
asio::awaitable<std::optional<Outcome<T>>> capture_async(Work work) {
  std::optional<Outcome<T>> outcome;
  try {
    if constexpr (std::is_invocable_v<Work&>) {
      if constexpr (std::is_void_v<T>) {
        co_await std::invoke(work);
        outcome.emplace(std::in_place_index<0>);
      } else {
        auto value = co_await std::invoke(work);
        outcome.emplace(std::in_place_index<0>, std::move(value));
      }
    } else {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(work);
        outcome.emplace(std::in_place_index<0>);
      } else {
        auto value = co_await std::move(work);
        outcome.emplace(std::in_place_index<0>, std::move(value));
      }
    }
  } catch (...) { outcome.emplace(std::in_place_index<1>, std::current_exception()); }
  co_return outcome;
}

template <class T>
struct TaskState {
  WaitHandle<bool> abort = make_wait<bool>();
  Mutex mutex;
  std::optional<Outcome<T>> outcome QV_GUARDED_BY(mutex);
  bool taken QV_GUARDED_BY(mutex) = false;
  std::vector<WaitHandle<bool>> joiners QV_GUARDED_BY(mutex);

  void finish(Outcome<T> result) {
    MutexLock lock(mutex);
    if (outcome) return;
    outcome.emplace(std::move(result));
    for (auto& joiner : joiners) joiner->complete(true);
    joiners.clear();
  }

  T take(const MutexLock&) QV_REQUIRES(mutex) {
    if (taken) throw std::logic_error("task joined twice");
    taken = true;
    return unwrap<T>(std::move(*outcome));
  }
};

inline std::exception_ptr aborted_failure() { return std::make_exception_ptr(Failure(kTaskAborted)); }

// Reports "TASK_ABORTED" when it dies before the task finished: passed by value to run_task, it
// lives in the coroutine frame from its creation, so it fires even for a frame destroyed unstarted
// (runtime shutdown).
template <class T>
class TaskEnd {
 public:
  explicit TaskEnd(std::shared_ptr<TaskState<T>> state) : state_(std::move(state)) {}
  TaskEnd(TaskEnd&&) noexcept = default;
  ~TaskEnd() {
    if (state_) state_->finish(failed_outcome<T>(aborted_failure()));
  }
  TaskState<T>& state() const { return *state_; }

 private:
  std::shared_ptr<TaskState<T>> state_;
};

// The coroutine that spawn() starts: races the work against an abort request.
template <class T, class Work>
asio::awaitable<void> run_task(TaskEnd<T> end, Work work) {
  auto& state = end.state();
  auto executor = co_await asio::this_coro::executor;
  auto [order, work_error, outcome, abort_error, aborted] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, capture_async<T>(std::move(work)), asio::deferred),
          asio::co_spawn(executor, wait_for(state.abort), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (work_error) state.finish(failed_outcome<T>(work_error));
  else if (outcome->index() == 0 || order[0] == 0) state.finish(std::move(*outcome));
  else state.finish(failed_outcome<T>(aborted_failure()));
}

template <class T>
asio::awaitable<T> join_task(std::shared_ptr<TaskState<T>> state) {
  auto joined = make_wait<bool>();
  {
    MutexLock lock(state->mutex);
    if (state->outcome) joined->complete(true);
    else {
      drop_ended(state->joiners);
      state->joiners.push_back(joined);
    }
  }
  co_await wait_for(joined);
  MutexLock lock(state->mutex);
  co_return state->take(lock);
}

}  // namespace detail

template <class T>
class Task {
 public:
  Task() = default;
  explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  // Asks the coroutine to stop; it ends at its current (or next) suspension point.
  void abort() const { state_->abort->complete(true); }

  bool is_finished() const {
    MutexLock lock(state_->mutex);
    return state_->outcome.has_value();
  }

  // The task's result, or its exception rethrown ("TASK_ABORTED" after an abort that cut it short).
  // A cancelled join leaves the task running and may be retried; a result is taken only once.
  asio::awaitable<T> join() const { return detail::join_task(state_); }

  // As join(), from a plain thread (never from a runtime worker).
  T join_blocking() const {
    auto joined = detail::make_wait<bool>();
    {
      MutexLock lock(state_->mutex);
      if (state_->outcome) joined->complete(true);
      else state_->joiners.push_back(joined);
    }
    detail::wait_blocking(joined);
    MutexLock lock(state_->mutex);
    return state_->take(lock);
  }

  // Waits at most `limit` for the task's end, from a plain thread: false when it still runs then
  // (it goes on; its result stays for a later join). Takes no result.
  bool finished_within(std::chrono::milliseconds limit) const {
    auto joined = detail::make_wait<bool>();
    {
      MutexLock lock(state_->mutex);
      if (state_->outcome) return true;
      state_->joiners.push_back(joined);
    }
    return detail::wait_blocking_for(joined, limit).has_value();
  }

  bool valid() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `work` on a new strand of `executor` (given a strand, the task stays serialised with it).
// `work` is an awaitable, or a callable returning one; prefer the callable for lambdas with
// captures, which then live as long as the coroutine.
template <class Work>
auto spawn(const asio::any_io_executor& executor, Work work) -> Task<detail::work_result_t<Work>> {
  using T = detail::work_result_t<Work>;
  auto state = std::make_shared<detail::TaskState<T>>();
  asio::co_spawn(asio::make_strand(executor), detail::run_task<T>(detail::TaskEnd<T>(state), std::move(work)),
                 asio::detached);
  return Task<T>(std::move(state));
}

}  // namespace quorvel::runtime
