// The WAV container of the program's one audio format, 16 kHz mono 16-bit little-endian PCM: its
// 44-byte RIFF header, and PCM wrapped in it. Pure; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvel::wav {

inline constexpr std::size_t kHeaderBytes = 44;
inline constexpr std::uint32_t kSampleRate = 16'000;
inline constexpr std::uint16_t kBytesPerSample = 2;

// The header of a file holding `data_bytes` of samples.
std::array<std::uint8_t, kHeaderBytes> header(std::uint32_t data_bytes);

// The header, then the PCM; an odd last byte is dropped.
std::vector<std::uint8_t> encode(std::span<const std::uint8_t> pcm);

}  // namespace quorvel::wav
