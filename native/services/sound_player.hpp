// In-memory sounds (WAV files: PCM of 8, 16, 24 or 32 bits, or 32-bit float) played through
// PulseAudio on a player thread of their own. A new sound replaces the one playing. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvel::native {

struct WavSound {
  std::uint32_t rate = 0;
  std::uint8_t channels = 0;
  enum class Format { U8, S16, S24, S32, F32 } format = Format::S16;
  std::vector<std::uint8_t> frames;  // interleaved little-endian samples
};

// Reads a RIFF WAVE file; nothing when it is not one this player can play.
std::optional<WavSound> parse_wav(std::span<const std::uint8_t> bytes);

// Plays `sound` (replacing the current one) on the default sink, or on the server of PULSE_SERVER.
void play_sound(WavSound sound);

}  // namespace quorvel::native
