// The built-in start and stop cues: WAV files of 5,036 bytes (PCM, mono, 48 kHz, 16-bit, 2,496
// samples = 52 ms) holding a tone with a smooth rise and fall and a peak of 2,782-2,783, 770 Hz for
// the start and a lower 620 Hz for the stop. Made once; read-only.
#pragma once

#include <cstdint>
#include <span>

namespace quorvel::session {

std::span<const std::uint8_t> start_sound();
std::span<const std::uint8_t> stop_sound();

}  // namespace quorvel::session
