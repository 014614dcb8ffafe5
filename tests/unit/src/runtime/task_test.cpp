/*
 * Spawns coroutines on a Runtime and follows their Task handles through joining, aborting and the
 * end of the runtime. A join delivers the coroutine's result or rethrows its Failure, and an
 * aborted task reports kTaskAborted. Several tests park a task on a channel receive, because a
 * value sent afterwards shows whether the ended task took anything with it.
 */
#include "src/runtime/task.hpp"

#include <atomic>
#include <latch>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "src/runtime/channel.hpp"
#include "src/runtime/runtime.hpp"
#include "src/runtime/timeout.hpp"
#include "tests/support/kit_test_support.hpp"

namespace quorvel::runtime {
namespace {

using namespace testing;

TEST(Task, JoinsResultFromThreadAndFromCoroutine) {
  Runtime runtime;
  auto inner = runtime.spawn([]() -> asio::awaitable<int> { co_return 41; });
  const int outer = run(runtime, [&]() -> asio::awaitable<int> { co_return co_await inner.join() + 1; });
  EXPECT_EQ(outer, 42);
  EXPECT_TRUE(inner.is_finished());
}

TEST(Task, FailureReachesTheJoiner) {
  Runtime runtime;
  auto task = runtime.spawn([]() -> asio::awaitable<void> {
    throw Failure("LOCAL_STORAGE_UNAVAILABLE", "disk");
    co_return;
  });
  EXPECT_EQ(failure_code_of([&] { task.join_blocking(); }), "LOCAL_STORAGE_UNAVAILABLE");
}

TEST(Task, CallableCapturesLiveAsLongAsTheCoroutine) {
  Runtime runtime;
  auto [tx, rx] = channel<int>(1);
  auto shared = std::make_shared<int>(7);
  std::weak_ptr<int> watcher = shared;
  // A lambda coroutine reads its captures through the closure object, which is a temporary here.
  // The runtime has to keep that closure alive until the coroutine ends.
  auto task = runtime.spawn([shared = std::move(shared), rx = std::move(rx)]() -> asio::awaitable<int> {
    auto got = co_await rx.receive();
    co_return *shared + got.value_or(0);
  });
  // The local pointer was moved from, so the closure is the only owner left, and an expired
  // watcher would mean the captures had died.
  EXPECT_FALSE(watcher.expired());
  EXPECT_EQ(tx.try_send(1), TrySend::sent);
  // The captured 7 plus the received 1.
  EXPECT_EQ(task.join_blocking(), 8);
}

TEST(Task, AbortWhileWaitingEndsTheTaskAndLosesNoValue) {
  Runtime runtime;
  auto [tx, rx] = channel<int>(4);
  auto waiting =
      runtime.spawn([&rx = rx]() -> asio::awaitable<std::optional<int>> { co_return co_await rx.receive(); });
  EXPECT_FALSE(waiting.is_finished());
  waiting.abort();
  EXPECT_EQ(failure_code_of([&] { waiting.join_blocking(); }), kTaskAborted);
  // The aborted receiver is gone: the next value waits in the channel for the next receive.
  EXPECT_EQ(tx.try_send(5), TrySend::sent);
  EXPECT_EQ(rx.try_receive(), 5);
}

TEST(Task, AbortBeforeTheTaskStartsStopsItAtItsFirstWait) {
  // With a single worker, one blocked coroutine is enough to keep everything else from starting.
  Runtime runtime(RuntimeLimits{.worker_threads = 1});
  std::atomic<bool> passed_wait = false;
  std::latch release(1);
  // Holds the only worker so the task below cannot start before the abort.
  auto blocker = runtime.spawn([&]() -> asio::awaitable<void> {
    // This blocks the worker thread itself, where a co_await would free it to run the next task.
    release.wait();
    co_return;
  });
  auto task = runtime.spawn([&]() -> asio::awaitable<void> {
    co_await pause(10s);
    passed_wait = true;
  });
  // The abort has to come before count_down, or the task could already be running when it arrives.
  task.abort();
  release.count_down();
  EXPECT_EQ(failure_code_of([&] { task.join_blocking(); }), kTaskAborted);
  EXPECT_FALSE(passed_wait);
  blocker.join_blocking();
}

TEST(Task, AbortAfterCompletionKeepsTheResult) {
  Runtime runtime;
  auto task = runtime.spawn([]() -> asio::awaitable<int> { co_return 3; });
  // An abort before the coroutine had finished could turn the result into kTaskAborted, so
  // completion is awaited first.
  ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
  task.abort();
  EXPECT_EQ(task.join_blocking(), 3);
}

TEST(Task, CancelledJoinLeavesTheTaskRunningAndCanBeRetried) {
  Runtime runtime;
  auto [tx, rx] = channel<int>(1);
  auto task = runtime.spawn([&rx = rx]() -> asio::awaitable<int> { co_return (co_await rx.receive()).value(); });
  const auto code = run(runtime, [&]() -> asio::awaitable<std::string> {
    try {
      // The timeout cancels the wait in join and not the task, which stays parked on the empty
      // channel.
      co_await with_timeout(task.join(), 5ms);
      co_return "none";
    } catch (const Failure& failure) { co_return failure.code(); }
  });
  EXPECT_EQ(code, kTimeout);
  EXPECT_FALSE(task.is_finished());
  EXPECT_EQ(tx.try_send(9), TrySend::sent);
  EXPECT_EQ(task.join_blocking(), 9);
  // A result can be taken once. Joining again is a misuse of the handle and raises
  // std::logic_error, not a Failure.
  EXPECT_THROW(task.join_blocking(), std::logic_error);
}

TEST(Task, ShutdownEndsSuspendedTasksAsAborted) {
  auto [tx, rx] = channel<int>(1);
  // The handle and the channel are declared outside the block so that they outlive the runtime,
  // whose destructor ends the parked task.
  Task<std::optional<int>> orphan;
  {
    Runtime runtime;
    orphan = runtime.spawn([&rx = rx]() -> asio::awaitable<std::optional<int>> { co_return co_await rx.receive(); });
    ASSERT_FALSE(orphan.is_finished());
  }
  EXPECT_EQ(failure_code_of([&] { orphan.join_blocking(); }), kTaskAborted);
  orphan.abort();  // harmless once the runtime is gone
  EXPECT_EQ(tx.try_send(1), TrySend::sent);
}

TEST(Task, ManyTasksJoinedFromManyThreads) {
  Runtime runtime;
  std::vector<Task<int>> tasks;
  for (int i = 0; i < 200; ++i) {
    tasks.push_back(runtime.spawn([i]() -> asio::awaitable<int> {
      // Pauses of 0 to 6 microseconds mix the order in which tasks finish, so joins meet both
      // finished and running ones.
      co_await pause(std::chrono::microseconds(i % 7));
      co_return i;
    }));
  }
  std::atomic<int> sum = 0;
  std::vector<std::thread> joiners;
  for (int t = 0; t < 4; ++t) {
    joiners.emplace_back([&, t] {
      // Thread t takes indices t, t + 4, t + 8 and so on. The four sets do not overlap, so each
      // task is joined once.
      for (std::size_t i = t; i < tasks.size(); i += 4) sum += tasks[i].join_blocking();
    });
  }
  for (auto& joiner : joiners) joiner.join();
  // The numbers 0 to 199 add up to 19900.
  EXPECT_EQ(sum, 199 * 200 / 2);
}

}  // namespace
}  // namespace quorvel::runtime
