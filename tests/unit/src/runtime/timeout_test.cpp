/*
 * Runs work under with_timeout and checks which outcome the caller gets when a result, a failure,
 * a deadline and an outside abort compete. The deadline cancels the work and becomes kTimeout or
 * the code passed in. Work that completes anyway keeps its result, and an abort of the calling
 * task stays an abort. Short limits of 0 to 2ms are meant to expire, and those of 10s are not.
 */
#include "src/runtime/timeout.hpp"

#include <atomic>
#include <thread>

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include "src/runtime/channel.hpp"
#include "src/runtime/runtime.hpp"
#include "tests/support/kit_test_support.hpp"

namespace quorvel::runtime {
namespace {

using namespace testing;

TEST(WithTimeout, ResultBeforeTheDeadline) {
  Runtime runtime;
  EXPECT_EQ(run(runtime,
                []() -> asio::awaitable<int> {
                  co_return co_await with_timeout([]() -> asio::awaitable<int> { co_return 4; }(), 10s);
                }),
            4);
}

TEST(WithTimeout, DeadlineCancelsTheWorkAndThrowsTheGivenCode) {
  Runtime runtime;
  auto [tx, rx] = channel<int>(1);
  EXPECT_EQ(failure_code_of([&] {
              run(runtime, [&rx = rx]() -> asio::awaitable<void> {
                co_await with_timeout(rx.receive(), 2ms, "NETWORK_TIMEOUT");
              });
            }),
            "NETWORK_TIMEOUT");
  // The cancelled receive no longer waits: the value stays in the channel.
  EXPECT_EQ(tx.try_send(1), TrySend::sent);
  // Had the cancelled receive stayed registered, it could have swallowed this value.
  EXPECT_EQ(rx.try_receive(), 1);
}

TEST(WithTimeout, FailureBeforeTheDeadlineIsRethrown) {
  Runtime runtime;
  EXPECT_EQ(failure_code_of([&] {
              run(runtime, []() -> asio::awaitable<void> {
                co_await with_timeout(
                    []() -> asio::awaitable<void> {
                      // The co_return after the throw is never reached, but it is what makes the
                      // lambda a coroutine.
                      throw Failure("NETWORK_REQUEST_FAILED");
                      co_return;
                    }(),
                    10s);
              });
            }),
            "NETWORK_REQUEST_FAILED");
}

// Work that ignores cancellation and finishes after the deadline fired still delivers its result
// (a value it took from somewhere is not thrown away).
TEST(WithTimeout, CompletedWorkWinsOverAnExpiredDeadline) {
  Runtime runtime;
  EXPECT_EQ(run(runtime,
                []() -> asio::awaitable<int> {
                  co_return co_await with_timeout(
                      []() -> asio::awaitable<int> {
                        // Without this, the awaits below could throw once the deadline requests
                        // cancellation, and the work would never reach its result.
                        co_await asio::this_coro::throw_if_cancelled(false);
                        // Passes through the executor once, so the blocking sleep runs as a
                        // separate step after the work has started.
                        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                        // At 20ms against a limit of 1ms, the result is ready only after the
                        // deadline.
                        std::this_thread::sleep_for(20ms);  // the deadline passes meanwhile
                        co_return 11;
                      }(),
                      1ms);
                }),
            11);
}

TEST(WithTimeout, TimedOutBlockingCallReportsTheTimeout) {
  Runtime runtime;
  EXPECT_EQ(failure_code_of([&] {
              run(runtime, []() -> asio::awaitable<int> {
                // The call cannot be interrupted: it outlasts the deadline by far, also on busy cores.
                co_return co_await with_timeout(spawn_blocking([] {
                                                  // Here the caller gets kTimeout and the 11 is not
                                                  // delivered, unlike the work above that finished
                                                  // despite its cancellation.
                                                  std::this_thread::sleep_for(2s);
                                                  return 11;
                                                }),
                                                1ms);
              });
            }),
            kTimeout);
}

TEST(WithTimeout, AbortOfTheCallerIsNotATimeout) {
  Runtime runtime;
  auto [tx, rx] = channel<int>(1);
  auto task = runtime.spawn([&rx = rx]() -> asio::awaitable<void> { co_await with_timeout(rx.receive(), 10s); });
  // Gives the task time to be inside the receive, so that the abort has to pass through
  // with_timeout.
  std::this_thread::sleep_for(2ms);
  task.abort();
  // The inner wait is cancelled just as a deadline would cancel it, so with_timeout has to tell
  // the two causes apart.
  EXPECT_EQ(failure_code_of([&] { task.join_blocking(); }), kTaskAborted);
}

TEST(WithTimeout, VoidWorkAndZeroLimit) {
  Runtime runtime;
  std::atomic<bool> ran = false;
  run(runtime, [&]() -> asio::awaitable<void> {
    co_await with_timeout(
        [&]() -> asio::awaitable<void> {
          ran = true;
          co_return;
        }(),
        10s);
  });
  EXPECT_TRUE(ran);
  // A limit of zero means the time is already up, not that there is no limit.
  EXPECT_EQ(
      failure_code_of([&] { run(runtime, []() -> asio::awaitable<void> { co_await with_timeout(pause(10s), 0ms); }); }),
      kTimeout);
}

}  // namespace
}  // namespace quorvel::runtime
