/*
 * Moves a ManualClock by hand while a coroutine on a one-worker Runtime sleeps on it, then does
 * the same with the real system clock and checks the Unix stamps taken from wall time. The test
 * thread spawns the sleeper, advances or destroys the clock, and watches the task through
 * finished_within. A bound of 50ms is how long a sleep is watched to show it has not ended, while
 * 20s only limits how long a failing run can hang.
 */
#include "src/runtime/clock.hpp"

#include <gtest/gtest.h>

#include "src/runtime/runtime.hpp"

namespace quorvel::runtime {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, AdvanceMovesBothClocksAndAWallJumpOnlyTheWallClock) {
  const auto start = std::chrono::system_clock::time_point{} + 1000h;
  ManualClock clock(start);
  const auto steady_start = clock.now();
  clock.advance(1500ms);
  EXPECT_EQ(clock.now() - steady_start, 1500ms);
  EXPECT_EQ(clock.wall_now() - start, 1500ms);
  // The wall clock steps back an hour, yet the steady reading must still show the 1500ms, so
  // deadlines are not disturbed.
  clock.set_wall(start - 1h);
  EXPECT_EQ(clock.now() - steady_start, 1500ms);
  EXPECT_EQ(clock.wall_now(), start - 1h);
}

TEST(ManualClock, ASleepEndsOnceAnAdvanceReachesItsDeadline) {
  ManualClock clock;
  Runtime runtime(RuntimeLimits{.worker_threads = 1});
  const auto deadline = clock.now() + 100ms;
  Task<void> sleeper = runtime.spawn([&]() -> asio::awaitable<void> { co_await clock.sleep_until(deadline); });
  // The sleeper may not have started yet. Either order works because the deadline is absolute:
  // 60ms leaves 40ms to go, and the next advance lands exactly on it.
  clock.advance(60ms);
  EXPECT_FALSE(sleeper.finished_within(50ms)) << "an advance short of the deadline";
  clock.advance(40ms);
  EXPECT_TRUE(sleeper.finished_within(20s)) << "the advance that reaches it";
  // A deadline already passed does not wait at all.
  runtime.spawn([&]() -> asio::awaitable<void> { co_await clock.sleep_until(deadline); }).join_blocking();
}

TEST(ManualClock, ASleepEndsWithTheClock) {
  auto clock = std::make_unique<ManualClock>();
  Runtime runtime(RuntimeLimits{.worker_threads = 1});
  const auto deadline = clock->now() + 1h;
  Task<void> sleeper =
      runtime.spawn([&clock, deadline]() -> asio::awaitable<void> { co_await clock->sleep_until(deadline); });
  EXPECT_FALSE(sleeper.finished_within(50ms));
  // The 50ms check above also gives the coroutine time to enter sleep_until, which it must do
  // before the pointer it captured by reference is emptied.
  clock.reset();
  EXPECT_TRUE(sleeper.finished_within(20s)) << "a clock that goes leaves no wait behind";
}

TEST(SystemClock, ASleepEndsAtItsDeadline) {
  Runtime runtime(RuntimeLimits{.worker_threads = 1});
  const auto deadline = Clock::system().now() + 20ms;
  runtime.spawn([deadline]() -> asio::awaitable<void> { co_await Clock::system().sleep_until(deadline); })
      .join_blocking();
  EXPECT_GE(Clock::system().now(), deadline);
  EXPECT_EQ(&*Clock::shared_system(), &Clock::system());
}

TEST(SystemClock, FollowsTheMachine) {
  const auto before = std::chrono::steady_clock::now();
  EXPECT_GE(Clock::system().now(), before);
  EXPECT_LE(Clock::system().wall_now() - std::chrono::system_clock::now(), 1s);
}

TEST(UnixStamps, AreTheWallClocksWholeSecondsAndMillisecondsSinceTheEpoch) {
  // The 999ms show that seconds are cut and not rounded up, while milliseconds keep them:
  // 1'750'000'000 * 1000 + 999.
  ManualClock clock(std::chrono::system_clock::time_point{} + 1'750'000'000s + 999ms);
  EXPECT_EQ(unix_seconds(clock), 1'750'000'000);
  EXPECT_EQ(unix_millis(clock), 1'750'000'000'999);
  clock.set_wall(std::chrono::system_clock::time_point{} + 12s);
  EXPECT_EQ(unix_seconds(clock), 12);
  EXPECT_EQ(unix_millis(clock), 12'000);
}

}  // namespace
}  // namespace quorvel::runtime
