/*
 * Publishes values through a Watch and checks what its receivers count as news. Each receiver
 * keeps its own mark of what it has seen, starting from the value current when it subscribed.
 * Waiting for a change returns true for news and false once the Watch is gone with nothing unseen.
 */
#include "src/runtime/watch.hpp"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "src/runtime/runtime.hpp"
#include "src/runtime/timeout.hpp"
#include "tests/support/kit_test_support.hpp"

namespace quorvel::runtime {
namespace {

using namespace testing;

TEST(Watch, LateSubscriberStartsFromTheCurrentValue) {
  Watch<std::string> state("idle");
  auto early = state.subscribe();
  state.set("recording");
  auto late = state.subscribe();
  EXPECT_EQ(late.get(), "recording");
  EXPECT_FALSE(late.has_changed());
  EXPECT_TRUE(early.has_changed());
  // Reading with get_and_mark_seen moves only this receiver's mark, which is why has_changed turns
  // false afterwards.
  EXPECT_EQ(early.get_and_mark_seen(), "recording");
  EXPECT_FALSE(early.has_changed());
}

TEST(Watch, ChangedWakesEveryReceiverOnceForSeveralSets) {
  Runtime runtime;
  Watch<int> level(0);
  std::vector<Task<int>> readers;
  for (int i = 0; i < 3; ++i) {
    // The subscription is made here on the test thread, before the sets, so a task that starts
    // late still finds the change. The lambda is mutable because waiting updates the receiver.
    readers.push_back(runtime.spawn([receiver = level.subscribe()]() mutable -> asio::awaitable<int> {
      if (!co_await receiver.changed()) co_return -1;
      co_return receiver.get();
    }));
  }
  std::this_thread::sleep_for(2ms);
  level.modify([](int& value) { value = 1; });
  level.set(2);
  for (auto& reader : readers) {
    const int seen = reader.join_blocking();
    // A reader may wake between modify and set and read 1, or after both and read 2. Intermediate
    // values may be skipped, but -1 or 0 would be wrong.
    EXPECT_TRUE(seen == 1 || seen == 2) << seen;
  }
}

TEST(Watch, ChangeBeforeTheWaitIsNotMissed) {
  Watch<int> level(0);
  auto receiver = level.subscribe();
  level.set(5);
  EXPECT_TRUE(receiver.changed_blocking());
  EXPECT_EQ(receiver.get(), 5);
}

TEST(Watch, DroppedWatchEndsWaitsButKeepsAnUnseenChange) {
  Runtime runtime;
  std::optional<Watch<int>> level(std::in_place, 0);
  auto waiting = runtime.spawn(
      [receiver = level->subscribe()]() mutable -> asio::awaitable<bool> { co_return co_await receiver.changed(); });
  auto unseen = level->subscribe();
  std::this_thread::sleep_for(2ms);
  level->set(1);
  // Joined before the reset, so the true comes from the set and not from the Watch ending.
  EXPECT_TRUE(waiting.join_blocking());
  level.reset();
  EXPECT_TRUE(unseen.changed_blocking());  // the last value is still news
  EXPECT_EQ(unseen.get(), 1);
  // The change was used up by the previous wait, so only the closed state is left to report.
  EXPECT_FALSE(unseen.changed_blocking());
}

TEST(Watch, AbortedWaitLeavesTheReceiverUsable) {
  Runtime runtime;
  Watch<int> level(0);
  auto receiver = level.subscribe();
  EXPECT_EQ(failure_code_of([&] {
              run(runtime,
                  [&]() -> asio::awaitable<bool> { co_return co_await with_timeout(receiver.changed(), 2ms); });
            }),
            kTimeout);
  level.set(3);
  // The cancelled wait did not mark anything as seen or detach the receiver, so the later set
  // still reaches it.
  EXPECT_TRUE(receiver.changed_blocking());
  EXPECT_EQ(receiver.get(), 3);
}

}  // namespace
}  // namespace quorvel::runtime
