/*
 * Feeds constant frames through LevelMeter and checks what it publishes to a LevelCell: the window
 * length, the smoothing in both directions, the moment of publishing and the handling of NaN. The
 * helper levels() runs whole windows and reads the cell after each, so the meter must stand at a
 * window boundary when it is called.
 */
#include "src/audio/level_meter.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace quorvel::audio {
namespace {

TEST(LevelMeter, WindowIsAThirtiethOfASecondAndAtLeastOneFrame) {
  struct Case {
    std::uint32_t rate;
    std::uint32_t window;
  };
  // The window is the rate divided by 30 with the fraction cut: 16,000 / 30 gives 533. For a rate
  // of 1 that would be 0, so one frame is the floor.
  for (const auto& c : {Case{48'000, 1'600}, Case{44'100, 1'470}, Case{16'000, 533}, Case{59, 1}, Case{1, 1}})
    EXPECT_EQ(LevelMeter(c.rate).window(), c.window) << c.rate;
}

// The level published after each window of `windows` windows of constant `value`.
std::vector<float> levels(LevelMeter& meter, LevelCell& cell, float value, int windows) {
  std::vector<float> out;
  for (int w = 0; w < windows; ++w) {
    for (std::uint32_t f = 0; f < meter.window(); ++f) meter.add(value, cell);
    out.push_back(cell.load());
  }
  return out;
}

TEST(LevelMeter, RisesFastAndFallsSlowly) {
  LevelMeter meter(90);  // windows of 3 frames
  LevelCell cell;
  const auto rise = levels(meter, cell, 1.0f, 3);
  // Each loud window closes 65% of the gap to the new level: 0.65, then 0.65 + 0.35 × 0.65 =
  // 0.8775.
  EXPECT_NEAR(rise[0], 0.65f, 1e-6);
  EXPECT_NEAR(rise[1], 0.8775f, 1e-6);
  EXPECT_NEAR(rise[2], 0.957125f, 1e-6);
  (void)levels(meter, cell, 1.0f, 40);
  // After 43 loud windows the remaining gap, 0.35^43, is far below float precision, so the fall
  // starts from exactly 1. Silence then takes off 15% per window.
  ASSERT_EQ(cell.load(), 1.0f);
  const auto fall = levels(meter, cell, 0.0f, 3);
  EXPECT_NEAR(fall[0], 0.85f, 1e-6);
  EXPECT_NEAR(fall[1], 0.7225f, 1e-6);
  EXPECT_NEAR(fall[2], 0.614125f, 1e-6);
}

TEST(LevelMeter, PublishesOnlyAtTheEndOfAWindow) {
  LevelMeter meter(90);
  LevelCell cell;
  meter.add(1.0f, cell);
  meter.add(1.0f, cell);
  EXPECT_EQ(cell.load(), 0.0f);
  meter.add(1.0f, cell);
  EXPECT_NEAR(cell.load(), 0.65f, 1e-6);
}

TEST(LevelMeter, ANaNFrameCountsWithZeroEnergy) {
  LevelMeter meter(60);  // windows of 2 frames
  LevelCell cell;
  meter.add(std::numeric_limits<float>::quiet_NaN(), cell);
  meter.add(1.0f, cell);
  // rms = sqrt((0 + 1) / 2)
  EXPECT_NEAR(cell.load(), 0.65f * 0.70710678f, 1e-6);
}

}  // namespace
}  // namespace quorvel::audio
