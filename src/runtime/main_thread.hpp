// The main-thread executor that the window shell supplies: jobs posted to the thread that runs the
// event loop, and calls that wait for their result there. QueuedMainThread is a plain job queue
// whose runner thread is the main thread (tests, headless runs). All members are thread-safe.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/failure.hpp"
#include "base/mutex.hpp"
#include "src/runtime/outcome.hpp"
#include "src/runtime/wait_slot.hpp"

namespace quorvel::runtime {

// The failure of a main-thread call whose job was dropped (the event loop has ended).
inline constexpr const char* kMainThreadUnavailable = "MAIN_THREAD_UNAVAILABLE";

namespace detail {

// One call handed to the main thread. If the job is dropped unrun, the waiter still wakes.
template <class F>
class MainCall {
 public:
  using Result = std::invoke_result_t<F&>;

  explicit MainCall(F job) : job_(std::move(job)) {}
  ~MainCall() { done_->complete(failed_outcome<Result>(std::make_exception_ptr(Failure(kMainThreadUnavailable)))); }

  void run() {
    auto outcome = capture_outcome(*job_);
    job_.reset();
    done_->complete(std::move(outcome));
  }

  const WaitHandle<Outcome<Result>>& done() const { return done_; }

 private:
  std::optional<F> job_;
  WaitHandle<Outcome<Result>> done_ = make_wait<Outcome<Result>>();
};

}  // namespace detail

class MainThread {
 public:
  virtual ~MainThread() = default;

  // Queues `job` for the main thread and returns at once. A job posted after the event loop ended
  // is dropped.
  virtual void post_main(std::function<void()> job) = 0;

  virtual bool is_main_thread() const = 0;

  // Runs `job` on the main thread and waits for its result or exception; runs it inline on the main
  // thread. From a plain or blocking-pool thread, never a runtime worker (use run_main there).
  // Throws "MAIN_THREAD_UNAVAILABLE" when the job is dropped.
  template <class F>
  std::invoke_result_t<F&> run_main_sync(F job) {
    using R = std::invoke_result_t<F&>;
    if (is_main_thread()) return std::invoke(job);
    auto done = hand_over(std::move(job));
    return detail::unwrap<R>(detail::wait_blocking(done));
  }

  // As run_main_sync, for a coroutine: suspends instead of blocking. A cancellation ends the wait,
  // not the job, so `job` must own what it uses.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> run_main(F job) {
    using R = std::invoke_result_t<F&>;
    auto done = hand_over(std::move(job));
    co_return detail::unwrap<R>(co_await detail::wait_for(std::move(done)));
  }

 private:
  template <class F>
  auto hand_over(F job) {
    auto call = std::make_shared<detail::MainCall<F>>(std::move(job));
    auto done = call->done();
    post_main([call = std::move(call)] { call->run(); });
    return done;
  }
};

class QueuedMainThread final : public MainThread {
 public:
  QueuedMainThread() = default;
  ~QueuedMainThread() override;

  void post_main(std::function<void()> job) override;
  bool is_main_thread() const override;

  // Makes the calling thread the main thread and runs jobs in order until stop().
  void run();
  // Makes the calling thread the main thread and runs the jobs queued now; the number run.
  std::size_t run_pending();
  // Ends run() after the current job; jobs queued or posted from now on are dropped.
  void stop();

 private:
  mutable Mutex mutex_;
  ConditionVariable wake_;
  std::deque<std::function<void()>> jobs_ QV_GUARDED_BY(mutex_);
  std::thread::id main_ QV_GUARDED_BY(mutex_);
  bool stopped_ QV_GUARDED_BY(mutex_) = false;
};

}  // namespace quorvel::runtime
