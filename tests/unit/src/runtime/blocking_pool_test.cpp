/*
 * Checks that blocking calls run on pool threads away from the runtime's workers, and that their
 * results and exceptions return to the awaiting coroutine. The pool must also keep a coroutine
 * frame alive while a call uses it, grow under load, shrink when idle and drop work after
 * shutdown.
 */
#include "src/runtime/blocking_pool.hpp"

#include <atomic>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "src/runtime/runtime.hpp"
#include "tests/support/kit_test_support.hpp"

namespace quorvel::runtime {
namespace {

using namespace testing;

TEST(SpawnBlocking, RunsOffTheWorkersAndReturnsTheResult) {
  Runtime runtime;
  const auto [on_worker, value] = run(runtime, []() -> asio::awaitable<std::pair<bool, int>> {
    co_return co_await spawn_blocking([] { return std::pair(on_runtime_worker(), 6 * 7); });
  });
  EXPECT_FALSE(on_worker);
  EXPECT_EQ(value, 42);
}

TEST(SpawnBlocking, ExceptionReachesTheAwaitingCoroutine) {
  Runtime runtime;
  EXPECT_EQ(failure_code_of([&] {
              run(runtime, []() -> asio::awaitable<void> {
                co_await spawn_blocking([] { throw Failure("LOCAL_DATABASE_FAILED"); });
              });
            }),
            "LOCAL_DATABASE_FAILED");
}

TEST(SpawnBlocking, AbortWaitsForTheCallThatBorrowsFromTheFrame) {
  Runtime runtime;
  std::latch started(1);
  std::latch release(1);
  // Both flags live outside the coroutine frame, because they are written or read while the frame
  // is being destroyed or afterwards.
  std::atomic<bool> frame_alive = false;
  std::atomic<bool> call_saw_frame = false;
  auto task = runtime.spawn([&]() -> asio::awaitable<void> {
    int borrowed = 1;  // lives in the coroutine frame
    frame_alive = true;
    struct Alive {
      std::atomic<bool>& flag;
      ~Alive() { flag = false; }
    } alive{frame_alive};
    co_await spawn_blocking([&] {
      started.count_down();
      release.wait();
      call_saw_frame = frame_alive && borrowed == 1;
    });
    co_await pause(10s);  // an abort that arrives after the call still ends the task here
  });
  // The order matters: the call must be running before the abort and may finish only after it. If
  // the abort freed the frame early, Alive would clear frame_alive and the call would see false.
  started.wait();
  task.abort();
  release.count_down();
  EXPECT_EQ(failure_code_of([&] { task.join_blocking(); }), kTaskAborted);
  EXPECT_TRUE(call_saw_frame);
}

TEST(SpawnBlocking, PoolGrowsForConcurrentCallsAndShrinksWhenIdle) {
  constexpr int kCalls = 16;
  // The maximum of 32 lies above the 16 calls, so the limit itself cannot cause a hang, and the
  // short keep_alive lets the thread count reach zero quickly.
  Runtime runtime(RuntimeLimits{.blocking = {.max_threads = 32, .keep_alive = 20ms}});
  std::latch all_running(kCalls);
  std::vector<Task<void>> tasks;
  for (int i = 0; i < kCalls; ++i) {
    // Each call waits until every call runs at once: a pool smaller than kCalls would hang here.
    tasks.push_back(runtime.spawn(
        [&]() -> asio::awaitable<void> { co_await spawn_blocking([&] { all_running.arrive_and_wait(); }); }));
  }
  for (auto& task : tasks) task.join_blocking();
  EXPECT_TRUE(eventually([&] { return runtime.blocking_pool().thread_count() == 0; }));
}

TEST(SpawnBlocking, SubmitAfterShutdownIsDropped) {
  Runtime runtime;
  runtime.shutdown();
  std::atomic<bool> ran = false;
  runtime.blocking_pool().submit([&] { ran = true; });
  runtime.shutdown();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace quorvel::runtime
