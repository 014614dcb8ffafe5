/*
 * Checks the channel that carries values between threads and coroutines: bounded and unbounded
 * buffers, blocking and awaiting ends, and closing from either side. Senders can be copied, and
 * the channel closes when the last one goes; values already buffered can still be received before
 * the end is reported as nullopt. When the receiving side closes, sends are refused or fail
 * instead. Several tests depend on exactly when a sender or receiver is destroyed, so the inner
 * scopes and moves are part of what is tested.
 */
#include "src/runtime/channel.hpp"

#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/runtime/runtime.hpp"
#include "src/runtime/timeout.hpp"
#include "tests/support/kit_test_support.hpp"

namespace quorvel::runtime {
namespace {

using namespace testing;

TEST(Channel, FullBoundedChannelRefusesTrySendUntilAValueIsTaken) {
  auto [tx, rx] = channel<int>(2);
  EXPECT_EQ(tx.try_send(1), TrySend::sent);
  EXPECT_EQ(tx.try_send(2), TrySend::sent);
  // A refused value is not queued for later: the receives below give 1, 2 and 4, without 3.
  EXPECT_EQ(tx.try_send(3), TrySend::full);
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_EQ(tx.try_send(4), TrySend::sent);
  EXPECT_EQ(rx.try_receive(), 2);
  EXPECT_EQ(rx.try_receive(), 4);
  EXPECT_EQ(rx.try_receive(), std::nullopt);
}

TEST(Channel, UnboundedChannelIsNeverFull) {
  auto [tx, rx] = unbounded_channel<int>();
  for (int i = 0; i < 10'000; ++i) ASSERT_EQ(tx.try_send(i), TrySend::sent);
  EXPECT_EQ(rx.buffered(), 10'000u);
}

TEST(Channel, ZeroCapacityIsRefused) { EXPECT_THROW(channel<int>(0), std::invalid_argument); }

TEST(Channel, LastSenderGoneClosesAfterTheBufferDrains) {
  auto [tx, rx] = channel<std::unique_ptr<int>>(4);
  {
    auto copy = tx;
    EXPECT_EQ(copy.try_send(std::make_unique<int>(1)), TrySend::sent);
    // The moved-from tx no longer counts as a sender. Only copy and moved hold the channel open,
    // and both end with this scope.
    Sender<std::unique_ptr<int>> moved = std::move(tx);
    EXPECT_EQ(moved.try_send(std::make_unique<int>(2)), TrySend::sent);
    EXPECT_FALSE(rx.is_closed());
  }
  // Closed does not mean empty: is_closed is already true while two values wait to be received.
  EXPECT_TRUE(rx.is_closed());
  EXPECT_EQ(*rx.receive_blocking().value(), 1);
  EXPECT_EQ(*rx.receive_blocking().value(), 2);
  EXPECT_EQ(rx.receive_blocking(), std::nullopt);
}

TEST(Channel, ClosingWakesWaitingReceiversAndBlockedSenders) {
  Runtime runtime;
  {
    auto [tx, rx] = channel<int>(1);
    // The tasks hold rx by reference, so both must be joined before this scope destroys it.
    auto waiting =
        runtime.spawn([&rx = rx]() -> asio::awaitable<std::optional<int>> { co_return co_await rx.receive(); });
    auto also_waiting =
        runtime.spawn([&rx = rx]() -> asio::awaitable<std::optional<int>> { co_return co_await rx.receive(); });
    ASSERT_TRUE(eventually([&] { return !waiting.is_finished(); }));
    { auto gone = std::move(tx); }
    EXPECT_EQ(waiting.join_blocking(), std::nullopt);
    EXPECT_EQ(also_waiting.join_blocking(), std::nullopt);
  }
  {
    auto [tx, rx] = channel<int>(1);
    ASSERT_EQ(tx.try_send(1), TrySend::sent);
    auto blocked = runtime.spawn([tx = tx]() -> asio::awaitable<void> { co_await tx.send(2); });
    // The pause gives the send time to reach the full buffer and wait there. Without it, the next
    // check could pass before the task had even started.
    std::this_thread::sleep_for(2ms);
    EXPECT_FALSE(blocked.is_finished());
    { auto gone = std::move(rx); }
    EXPECT_EQ(failure_code_of([&] { blocked.join_blocking(); }), kChannelClosed);
    EXPECT_EQ(tx.try_send(3), TrySend::closed);
    // The buffer is still full here, but a blocking send on a closed channel fails instead of
    // waiting for room that nobody will free.
    EXPECT_EQ(failure_code_of([&] { tx.send_blocking(3); }), kChannelClosed);
  }
}

TEST(Channel, ReceiverCloseRefusesSendsButKeepsTheBuffer) {
  auto [tx, rx] = channel<int>(2);
  ASSERT_EQ(tx.try_send(1), TrySend::sent);
  // Unlike destroying the receiver, close leaves it usable, so the value sent earlier can still be
  // read.
  rx.close();
  EXPECT_EQ(tx.try_send(2), TrySend::closed);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(rx.receive_blocking(), 1);
  EXPECT_EQ(rx.receive_blocking(), std::nullopt);
}

TEST(Channel, AbortedBlockedSendLeavesNothingBehind) {
  Runtime runtime;
  auto [tx, rx] = channel<int>(1);
  ASSERT_EQ(tx.try_send(1), TrySend::sent);
  auto blocked = runtime.spawn([tx = tx]() -> asio::awaitable<void> { co_await tx.send(2); });
  std::this_thread::sleep_for(2ms);
  blocked.abort();
  EXPECT_EQ(failure_code_of([&] { blocked.join_blocking(); }), kTaskAborted);
  // Taking 1 frees the only slot. The aborted send must not fill it with its 2, so the next
  // receive finds nothing.
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_EQ(rx.try_receive(), std::nullopt);
}

// A batch producer: the wait ends only once the asked room is free, and a close ends it too.
TEST(Channel, WaitForRoomEndsOnceThatManyFitOrTheChannelCloses) {
  Runtime runtime;
  auto [tx, rx] = channel<int>(4);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(tx.try_send(i), TrySend::sent);
  auto waiting = runtime.spawn([tx = tx]() -> asio::awaitable<void> { co_await tx.wait_for_room(3); });
  ASSERT_EQ(rx.try_receive(), 0);
  ASSERT_EQ(rx.try_receive(), 1);
  std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(waiting.is_finished());  // two free of the three asked
  ASSERT_EQ(rx.try_receive(), 2);
  // The third receive brings the free slots from two to three, which is what lets this join
  // return.
  waiting.join_blocking();
  // More than the capacity is capped to it; room that is there already answers at once.
  run(runtime, [&tx = tx]() -> asio::awaitable<void> { co_await tx.wait_for_room(1); });
  ASSERT_EQ(rx.try_receive(), 3);
  // All four slots are free now. Without the cap, a request for 100 could never be met and this
  // call would hang.
  run(runtime, [&tx = tx]() -> asio::awaitable<void> { co_await tx.wait_for_room(100); });

  for (int i = 0; i < 4; ++i) ASSERT_EQ(tx.try_send(i), TrySend::sent);
  auto blocked = runtime.spawn([tx = tx]() -> asio::awaitable<void> { co_await tx.wait_for_room(1); });
  std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(blocked.is_finished());
  { auto gone = std::move(rx); }
  EXPECT_EQ(failure_code_of([&] { blocked.join_blocking(); }), kChannelClosed);
  EXPECT_EQ(
      failure_code_of([&] { run(runtime, [&tx = tx]() -> asio::awaitable<void> { co_await tx.wait_for_room(1); }); }),
      kChannelClosed);
}

TEST(Channel, BackPressureKeepsOrderAcrossThreadsAndCoroutines) {
  Runtime runtime;
  auto [tx, rx] = channel<int>(3);
  constexpr int kCount = 2'000;
  // The thread owns the only sender, so its end closes the channel and lets the receive loop
  // finish. With three slots for 2,000 values, the producer has to wait for the receiver again and
  // again.
  std::thread producer([tx = std::move(tx)] {
    for (int i = 0; i < kCount; ++i) tx.send_blocking(i);
  });
  const auto received = run(runtime, [&rx = rx]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> values;
    while (auto value = co_await rx.receive()) values.push_back(*value);
    co_return values;
  });
  producer.join();
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(received[i], i);
}

TEST(Channel, ManyCoroutineSendersToAWriterThread) {
  Runtime runtime;
  auto [tx, rx] = channel<int>(2);
  std::vector<Task<void>> senders;
  for (int s = 0; s < 8; ++s) {
    senders.push_back(runtime.spawn([tx = tx, s]() -> asio::awaitable<void> {
      // The value carries its sender: 3042 is number 42 from sender 3. Values from different
      // senders may interleave, so order is checked per sender.
      for (int i = 0; i < 100; ++i) co_await tx.send(s * 1000 + i);
    }));
  }
  { auto last = std::move(tx); }
  std::vector<int> next(8, 0);
  std::size_t count = 0;
  // The loop ends only when every sender is gone, which is why the original tx is dropped above.
  // Joining the tasks before this loop would hang, because two slots cannot hold 800 values.
  while (auto value = rx.receive_blocking()) {
    const int sender = *value / 1000;
    ASSERT_EQ(*value % 1000, next[sender]++);  // each sender's values stay in order
    ++count;
  }
  EXPECT_EQ(count, 800u);
  for (auto& sender : senders) sender.join_blocking();
}

// A receive racing its deadline either returns the value or leaves it in the channel.
TEST(Channel, TimedOutReceivesNeverLoseAValue) {
  Runtime runtime;
  auto [tx, rx] = unbounded_channel<int>();
  constexpr int kCount = 300;
  std::thread producer([tx = std::move(tx)] {
    for (int i = 0; i < kCount; ++i) {
      ASSERT_EQ(tx.try_send(i), TrySend::sent);
      // The 50 microsecond pauses outlast the receiver's 20 microsecond deadline, so some receives
      // are likely to time out just as a value arrives.
      if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  const auto received = run(runtime, [&rx = rx]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> values;
    for (;;) {
      try {
        auto value = co_await with_timeout(rx.receive(), std::chrono::microseconds(20));
        // An empty result means closed and drained and ends the loop, while a timeout arrives as a
        // Failure and only leads to another try.
        if (!value) break;
        values.push_back(*value);
      } catch (const Failure&) {}
    }
    co_return values;
  });
  producer.join();
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kCount));
  // A value lost to a timeout would leave the count short, and one delivered twice or late would
  // break the sequence.
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(received[i], i);
}

}  // namespace
}  // namespace quorvel::runtime
