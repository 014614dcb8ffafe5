/*
 * Posts work from other threads, pool threads and coroutines to a QueuedMainThread and checks
 * where it runs and how results and failures come back. The fixture gives the queue a thread that
 * runs its loop for the length of a test. The plain tests leave the queue without a loop, to see
 * what happens to calls that a stop overtakes and to drain jobs by hand.
 */
#include "src/runtime/main_thread.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "src/runtime/blocking_pool.hpp"
#include "src/runtime/runtime.hpp"
#include "tests/support/kit_test_support.hpp"

namespace quorvel::runtime {
namespace {

using namespace testing;

// A main thread stand-in running QueuedMainThread::run() until the fixture ends.
class MainThreadTest : public ::testing::Test {
 protected:
  // The loop has to be stopped before the join, which would otherwise wait forever, and joined
  // before the std::thread member is destroyed, since destroying a joinable thread terminates the
  // process.
  ~MainThreadTest() override {
    main.stop();
    loop.join();
  }

  QueuedMainThread main;
  // Declared after main, because the thread starts using the queue as soon as this member is
  // built.
  std::thread loop{[this] { main.run(); }};
};

TEST_F(MainThreadTest, SyncCallRunsOnTheMainThreadAndReturnsItsResult) {
  const auto [on_main, value] = main.run_main_sync([&] { return std::pair(main.is_main_thread(), 5); });
  EXPECT_TRUE(on_main);
  EXPECT_EQ(value, 5);
  EXPECT_FALSE(main.is_main_thread());
  // A Failure thrown on the main thread is rethrown to the thread that made the call.
  EXPECT_EQ(failure_code_of([&] { main.run_main_sync([] { throw Failure("ACCESSIBILITY_REQUIRED"); }); }),
            "ACCESSIBILITY_REQUIRED");
}

TEST_F(MainThreadTest, NestedSyncCallOnTheMainThreadRunsInline) {
  // The loop thread is busy with the outer call, so an inner call that queued and waited would
  // never be served.
  EXPECT_EQ(main.run_main_sync([&] { return main.run_main_sync([] { return 2; }) + 1; }), 3);
}

TEST_F(MainThreadTest, BlockingPoolAndCoroutinesReachTheMainThread) {
  Runtime runtime;
  const auto results = run(runtime, [&]() -> asio::awaitable<std::pair<bool, bool>> {
    const bool from_pool =
        co_await spawn_blocking([&] { return main.run_main_sync([&] { return main.is_main_thread(); }); });
    const bool from_coroutine = co_await main.run_main([&main = main] { return main.is_main_thread(); });
    co_return std::pair(from_pool, from_coroutine);
  });
  EXPECT_TRUE(results.first);
  EXPECT_TRUE(results.second);
}

TEST(QueuedMainThread, CallAfterTheLoopEndedFailsInsteadOfHanging) {
  QueuedMainThread main;
  main.stop();
  EXPECT_EQ(failure_code_of([&] { main.run_main_sync([] { return 1; }); }), kMainThreadUnavailable);
}

TEST(QueuedMainThread, PendingCallsFailWhenTheLoopStops) {
  QueuedMainThread main;
  std::thread caller([&] { EXPECT_EQ(failure_code_of([&] { main.run_main_sync([] {}); }), kMainThreadUnavailable); });
  std::this_thread::sleep_for(2ms);  // no runner: the call stays queued (or is posted after the stop)
  main.stop();
  caller.join();
}

TEST(QueuedMainThread, RunPendingRunsJobsInOrderOnTheCallingThread) {
  QueuedMainThread main;
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) main.post_main([&order, i] { order.push_back(i); });
  // No loop runs here, so the jobs wait until this thread drains them, and the count returned is
  // the number of jobs run.
  EXPECT_EQ(main.run_pending(), 3u);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(main.is_main_thread());
}

}  // namespace
}  // namespace quorvel::runtime
