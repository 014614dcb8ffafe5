/*
 * Checks how Notify hands wake-ups to waiters, through coroutines on a Runtime and through
 * wait_blocking on the test thread. A notify_one that finds no waiter is stored as a single
 * permit, while notify_all stores nothing. To show that no permit is left, a test waits under a
 * 2ms timeout and expects kTimeout.
 */
#include "src/runtime/notify.hpp"

#include <atomic>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "src/runtime/channel.hpp"
#include "src/runtime/runtime.hpp"
#include "src/runtime/timeout.hpp"
#include "tests/support/kit_test_support.hpp"

namespace quorvel::runtime {
namespace {

using namespace testing;

TEST(Notify, NotifyOneBeforeTheWaitIsKeptAsOnePermit) {
  Notify notify;
  notify.notify_one();
  notify.notify_one();
  notify.wait_blocking();  // takes the single permit
  Runtime runtime;
  // The second notify_one added nothing to the stored permit, so this wait finds none and runs
  // into its limit.
  EXPECT_EQ(failure_code_of(
                [&] { run(runtime, [&]() -> asio::awaitable<void> { co_await with_timeout(notify.wait(), 2ms); }); }),
            kTimeout);
}

TEST(Notify, TryTakeDiscardsAStoredPermit) {
  Notify notify;
  EXPECT_FALSE(notify.try_take());
  notify.notify_one();
  EXPECT_TRUE(notify.try_take());
  EXPECT_FALSE(notify.try_take());
  Runtime runtime;
  EXPECT_EQ(failure_code_of(
                [&] { run(runtime, [&]() -> asio::awaitable<void> { co_await with_timeout(notify.wait(), 2ms); }); }),
            kTimeout);
}

TEST(Notify, NotifyOneWakesExactlyOneWaiter) {
  Runtime runtime;
  Notify notify;
  std::atomic<int> woken = 0;
  std::vector<Task<void>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(runtime.spawn([&]() -> asio::awaitable<void> {
      co_await notify.wait();
      ++woken;
    }));
  }
  // Gives the tasks time to park. If none has, the permit is stored and still lets exactly one
  // through.
  std::this_thread::sleep_for(2ms);
  notify.notify_one();
  ASSERT_TRUE(eventually([&] { return woken == 1; }));
  // Leaves time for a wrongly woken second waiter to show up in the count.
  std::this_thread::sleep_for(2ms);
  EXPECT_EQ(woken, 1);
  // A waiter that had not parked yet misses a notify_all, so repeat it until all are through.
  EXPECT_TRUE(eventually([&] {
    notify.notify_all();
    return woken == 3;
  }));
  for (auto& waiter : waiters) waiter.join_blocking();
}

TEST(Notify, NotifyAllKeepsNoPermit) {
  Notify notify;
  notify.notify_all();
  Runtime runtime;
  EXPECT_EQ(failure_code_of(
                [&] { run(runtime, [&]() -> asio::awaitable<void> { co_await with_timeout(notify.wait(), 2ms); }); }),
            kTimeout);
}

TEST(Notify, WaiterThatGaveUpPassesTheWakeUpOn) {
  Runtime runtime;
  Notify notify;
  auto gave_up = runtime.spawn([&]() -> asio::awaitable<void> { co_await notify.wait(); });
  std::this_thread::sleep_for(2ms);
  gave_up.abort();
  // Joining first makes sure the aborted wait is over before the notify, so the wake-up has no
  // waiter to go to and must be stored.
  EXPECT_EQ(failure_code_of([&] { gave_up.join_blocking(); }), kTaskAborted);
  notify.notify_one();
  notify.wait_blocking();  // the wake-up became a permit instead of vanishing
}

TEST(Notify, DroppedNotifyEndsWaits) {
  Runtime runtime;
  std::optional<Notify> notify(std::in_place);
  auto waiting = runtime.spawn(notify->wait());  // the wait holds on to what it needs from the start
  std::this_thread::sleep_for(2ms);
  // The waiting task holds no permit and gets no notify, so only the end of the Notify can finish
  // it, and it does so with kChannelClosed.
  notify.reset();
  EXPECT_EQ(failure_code_of([&] { waiting.join_blocking(); }), kChannelClosed);
}

}  // namespace
}  // namespace quorvel::runtime
