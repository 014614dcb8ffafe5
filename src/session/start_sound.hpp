// The built-in start sound: a WAV file of 5,036 bytes (PCM, mono, 48 kHz, 16-bit, 2,496 samples =
// 52 ms) holding a 770 Hz tone with a smooth rise and fall and a peak of 2,782. Made once; read-only.
#pragma once

#include <cstdint>
#include <span>

namespace quorvel::session {

std::span<const std::uint8_t> start_sound();

}  // namespace quorvel::session
