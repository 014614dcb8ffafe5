#include "src/runtime/clock.hpp"

#include <gtest/gtest.h>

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
  clock.set_wall(start - 1h);
  EXPECT_EQ(clock.now() - steady_start, 1500ms);
  EXPECT_EQ(clock.wall_now(), start - 1h);
}

TEST(SystemClock, FollowsTheMachine) {
  const auto before = std::chrono::steady_clock::now();
  EXPECT_GE(Clock::system().now(), before);
  EXPECT_LE(Clock::system().wall_now() - std::chrono::system_clock::now(), 1s);
}

}  // namespace
}  // namespace quorvel::runtime
