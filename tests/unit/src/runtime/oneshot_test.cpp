/*
 * Sends single values from a reply end to an answer end and checks what each side sees when the
 * other goes away. Receivers wait in a coroutine, block a thread or poll with try_receive. Moving
 * an end into a local of an inner block destroys it at the closing brace, which is how the tests
 * drop one side.
 */
#include "src/runtime/oneshot.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "src/runtime/runtime.hpp"
#include "src/runtime/timeout.hpp"
#include "tests/support/kit_test_support.hpp"

namespace quorvel::runtime {
namespace {

using namespace testing;

TEST(Oneshot, ValueReachesACoroutineAndAThread) {
  Runtime runtime;
  {
    auto [reply, answer] = oneshot<std::string>();
    auto task =
        runtime.spawn([&answer = answer]() -> asio::awaitable<std::string> { co_return co_await answer.receive(); });
    EXPECT_TRUE(reply.send("done"));
    EXPECT_EQ(task.join_blocking(), "done");
  }
  {
    auto [reply, answer] = oneshot<int>();
    // The thread owns the sending end, so the value has to outlive both the sender and the
    // thread's closure.
    std::thread sender([reply = std::move(reply)]() mutable { reply.send(5); });
    EXPECT_EQ(answer.receive_blocking(), 5);
    sender.join();
  }
}

TEST(Oneshot, DroppedSenderWakesTheReceiverWithClosed) {
  Runtime runtime;
  {
    auto [reply, answer] = oneshot<int>();
    auto waiting = runtime.spawn([&answer = answer]() -> asio::awaitable<int> { co_return co_await answer.receive(); });
    // Lets the receiver park first, so that the drop has to wake a waiting coroutine and not just
    // be noticed on entry.
    std::this_thread::sleep_for(2ms);
    { auto gone = std::move(reply); }
    EXPECT_EQ(failure_code_of([&] { waiting.join_blocking(); }), kChannelClosed);
  }
  {
    auto [reply, answer] = oneshot<int>();
    { auto gone = std::move(reply); }
    EXPECT_EQ(failure_code_of([&] { answer.receive_blocking(); }), kChannelClosed);
    // Polling a closed channel throws, unlike polling one whose sender is still alive, which gives
    // nullopt.
    EXPECT_EQ(failure_code_of([&] { answer.try_receive(); }), kChannelClosed);
  }
}

TEST(Oneshot, SendToADroppedReceiverReportsIt) {
  auto [reply, answer] = oneshot<int>();
  EXPECT_FALSE(reply.is_closed());
  { auto gone = std::move(answer); }
  EXPECT_TRUE(reply.is_closed());
  // With the receiver gone the value has nowhere to go, and send reports that by its result, not
  // by throwing.
  EXPECT_FALSE(reply.send(1));
}

TEST(Oneshot, SecondSendIsRefusedAndTheFirstValueKept) {
  auto [reply, answer] = oneshot<int>();
  EXPECT_EQ(answer.try_receive(), std::nullopt);
  EXPECT_TRUE(reply.send(1));
  EXPECT_FALSE(reply.send(2));
  EXPECT_EQ(answer.try_receive(), 1);
}

TEST(Oneshot, TimedOutReceiveKeepsTheValueForTheNextOne) {
  Runtime runtime;
  auto [reply, answer] = oneshot<int>();
  EXPECT_EQ(failure_code_of([&] {
              run(runtime, [&answer = answer]() -> asio::awaitable<int> {
                co_return co_await with_timeout(answer.receive(), 2ms, "REPLY_TIMEOUT");
              });
            }),
            "REPLY_TIMEOUT");
  // The receive that timed out did not close the channel or use up its one value, so the send
  // still succeeds and a later receive gets the 8.
  EXPECT_TRUE(reply.send(8));
  EXPECT_EQ(answer.receive_blocking(), 8);
}

}  // namespace
}  // namespace quorvel::runtime
