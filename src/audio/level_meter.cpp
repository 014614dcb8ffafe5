/*
 * Keeps a running sum of squares over a window, moves a smoothed value part of the way towards
 * each window's root mean square, and stores the clamped result in the cell once per window.
 */
#include "src/audio/level_meter.hpp"

#include <algorithm>
#include <cmath>

namespace quorvel::audio {

LevelMeter::LevelMeter(std::uint32_t sample_rate) : window_(std::max<std::uint32_t>(sample_rate / 30, 1)) {}

void LevelMeter::add(float mono, LevelCell& cell) noexcept {
  // A NaN or infinity adds no energy but still counts as a frame, so it cannot stick in smoothed_.
  if (std::isfinite(mono)) energy_ += static_cast<double>(mono) * static_cast<double>(mono);
  ++frames_in_window_;
  if (frames_in_window_ < window_) return;
  const auto rms = static_cast<float>(std::sqrt(energy_ / static_cast<double>(frames_in_window_)));
  const float c = smoothed_ < rms ? kRise : kFall;
  const float change = (rms - smoothed_) * c;  // its own statement: never fused with the sum
  smoothed_ = smoothed_ + change;
  cell.store(std::clamp(smoothed_, 0.0f, 1.0f));
  frames_in_window_ = 0;
  energy_ = 0.0;
}

}  // namespace quorvel::audio
