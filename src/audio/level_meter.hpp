// The input level of a running recording: the level cell that the overlay's meter reads (the bits
// of an f32 within 0..1 in one atomic word) and the meter that the data callback keeps, an RMS over
// windows of about 33 ms smoothed with a fast rise and a slow fall. The cell is thread-safe (release
// stores, acquire loads); a meter belongs to one data callback.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>

namespace quorvel::audio {

class LevelCell {
 public:
  void store(float level) noexcept { bits_.store(std::bit_cast<std::uint32_t>(level), std::memory_order_release); }
  float load() const noexcept { return std::bit_cast<float>(bits_.load(std::memory_order_acquire)); }

 private:
  std::atomic<std::uint32_t> bits_{std::bit_cast<std::uint32_t>(0.0f)};
};

class LevelMeter {
 public:
  static constexpr float kRise = 0.65f;
  static constexpr float kFall = 0.15f;

  // The window is ⌊sample_rate / 30⌋ frames, at least 1.
  explicit LevelMeter(std::uint32_t sample_rate);

  // Counts one mono frame; at the end of a window publishes the smoothed level into `cell`.
  void add(float mono, LevelCell& cell) noexcept;

  std::uint32_t window() const noexcept { return window_; }
  float smoothed() const noexcept { return smoothed_; }

 private:
  std::uint32_t window_;
  std::uint32_t frames_in_window_ = 0;
  double energy_ = 0.0;
  float smoothed_ = 0.0f;
};

}  // namespace quorvel::audio
