// The live encoder: mono f32 samples at the device's rate to 16 kHz mono signed 16-bit PCM by linear
// interpolation (no low-pass filter), cut into chunks of 1,600 samples (3,200 bytes little-endian),
// with its state carried from one platform buffer to the next. Not thread-safe: the recorder keeps
// it inside its capture buffer, under that buffer's mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorvel::audio {

using Chunk = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kOutputRate = 16'000;
inline constexpr std::size_t kChunkSamples = 1'600;
inline constexpr std::size_t kChunkBytes = kChunkSamples * 2;

// One output sample from an interpolated value: clamped to -1..1, scaled by 32,767 and truncated
// toward zero; a NaN gives 0.
std::int16_t to_pcm16(float value) noexcept;

class LivePcmEncoder {
 public:
  // `sample_rate` must be above 0.
  explicit LivePcmEncoder(std::uint32_t sample_rate);

  // Advances over `mono` and answers the chunks these samples completed (possibly none).
  std::vector<Chunk> push(std::span<const float> mono);

  // Takes every pending sample as little-endian bytes (empty when none); the pending buffer is then
  // empty.
  Chunk take_pending();
  std::size_t pending_samples() const noexcept { return pending_.size(); }
  double step() const noexcept { return step_; }

 private:
  void append(std::int16_t sample, std::vector<Chunk>& done);

  std::vector<std::int16_t> pending_;
  std::optional<float> previous_;
  double step_;
  std::uint64_t input_index_ = 0;
  double next_position_ = 0.0;
};

// Little-endian bytes of 16-bit samples.
Chunk pcm_bytes(std::span<const std::int16_t> samples);

}  // namespace quorvel::audio
