/*
 * Resamples by walking an output position, measured in input samples, across the signal and
 * interpolating between the last two inputs. The previous sample, the position and the unfinished
 * chunk survive between push calls, so a buffer boundary leaves no seam. A last partial chunk
 * comes out only through take_pending.
 */
#include "src/audio/live_pcm_encoder.hpp"

#include <cmath>
#include <limits>

namespace quorvel::audio {

std::int16_t to_pcm16(float value) noexcept {
  // Comparisons keep a NaN as it is; the cast below turns it into 0.
  const float clamped = value < -1.0f ? -1.0f : (value > 1.0f ? 1.0f : value);
  const float scaled = clamped * 32767.0f;
  if (std::isnan(scaled)) return 0;
  return static_cast<std::int16_t>(std::trunc(scaled));
}

LivePcmEncoder::LivePcmEncoder(std::uint32_t sample_rate)
    : step_(static_cast<double>(sample_rate) / static_cast<double>(kOutputRate)) {
  pending_.reserve(kChunkSamples);
}

std::vector<Chunk> LivePcmEncoder::push(std::span<const float> mono) {
  std::vector<Chunk> done;
  for (const float x : mono) {
    // The very first sample only becomes previous_, since there is no pair to interpolate yet.
    if (previous_) {
      const float p = *previous_;
      // x is input sample i, p sample i - 1.
      const double i = static_cast<double>(input_index_);
      // At 48,000 Hz step_ is 3 and outputs fall on inputs 0, 3, 6. At 8,000 Hz it is 0.5: the
      // first pair yields positions 0, 0.5 and 1, each later input two more.
      while (next_position_ <= i) {
        const auto t = static_cast<float>(next_position_ - (i - 1.0));
        // Two products, then their sum, each rounded to f32 (separate statements keep them unfused).
        const float from_current = x * t;
        const float from_previous = p * (1.0f - t);
        const float y = from_current + from_previous;
        append(to_pcm16(y), done);
        next_position_ = step_ + next_position_;
      }
    }
    previous_ = x;
    // Stays at the maximum, since a wrap to 0 would leave next_position_ far ahead and end the
    // output.
    if (input_index_ != std::numeric_limits<std::uint64_t>::max()) ++input_index_;
  }
  return done;
}

void LivePcmEncoder::append(std::int16_t sample, std::vector<Chunk>& done) {
  pending_.push_back(sample);
  if (pending_.size() < kChunkSamples) return;
  done.push_back(pcm_bytes(pending_));
  pending_ = std::vector<std::int16_t>();
  pending_.reserve(kChunkSamples);
}

Chunk LivePcmEncoder::take_pending() {
  Chunk bytes = pcm_bytes(pending_);
  pending_.clear();
  return bytes;
}

Chunk pcm_bytes(std::span<const std::int16_t> samples) {
  Chunk out(samples.size() * 2);
  for (std::size_t k = 0; k < samples.size(); ++k) {
    // Going through the unsigned type keeps the bit pattern: -2 becomes 0xfffe and is stored as
    // fe, ff.
    const auto u = static_cast<std::uint16_t>(samples[k]);
    out[2 * k] = static_cast<std::uint8_t>(u & 0xff);
    out[2 * k + 1] = static_cast<std::uint8_t>(u >> 8);
  }
  return out;
}

}  // namespace quorvel::audio
