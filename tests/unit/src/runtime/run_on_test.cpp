#include "src/runtime/run_on.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include "src/runtime/runtime.hpp"
#include "src/runtime/timeout.hpp"
#include "tests/support/kit_test_support.hpp"

namespace quorvel::runtime {
namespace {

using namespace testing;

asio::awaitable<bool> runs_on(asio::strand<asio::any_io_executor> strand) { co_return strand.running_in_this_thread(); }

TEST(RunOn, TheWorkRunsOnTheGivenExecutorAndItsResultOrFailureComesBack) {
  Runtime runtime;
  auto strand = asio::make_strand(runtime.executor());
  EXPECT_TRUE(
      run(runtime, [strand]() -> asio::awaitable<bool> { co_return co_await run_on(strand, runs_on(strand)); }));
  EXPECT_EQ(failure_code_of([&] {
              run(runtime, [strand]() -> asio::awaitable<void> {
                co_await run_on(strand, []() -> asio::awaitable<void> {
                  throw Failure("NET_IO_FAILED");
                  co_return;
                }());
              });
            }),
            "NET_IO_FAILED");
}

TEST(RunOn, TheCallersCancellationEndsTheWork) {
  Runtime runtime;
  auto strand = asio::make_strand(runtime.executor());
  EXPECT_EQ(failure_code_of([&] {
              run(runtime, [strand]() -> asio::awaitable<void> {
                co_await with_timeout(run_on(strand, pause(1h)), 5ms, "NETWORK_TIMEOUT");
              });
            }),
            "NETWORK_TIMEOUT");
}

// A cancellation that arrives while the work is completing on its own strand: the forwarded
// cancellation must not outlive the operation it was meant for (this crashed, or failed under the
// address sanitizer, within a few hundred rounds).
TEST(RunOn, CancellationsRacingCompletionsAreHarmless) {
  Runtime runtime(RuntimeLimits{4, {}});
  auto strand = asio::make_strand(runtime.executor());
  for (int round = 0; round < 2000; ++round) {
    auto task = runtime.spawn([strand]() -> asio::awaitable<void> { co_await run_on(strand, pause(0ms)); });
    task.abort();
    try {
      task.join_blocking();
    } catch (const Failure& failure) { ASSERT_EQ(failure.code(), kTaskAborted); }
  }
}

}  // namespace
}  // namespace quorvel::runtime
