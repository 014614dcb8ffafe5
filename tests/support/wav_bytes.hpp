// WAV files built in memory for the sound tests: a RIFF header with one format chunk and one data
// chunk around the given sample bytes.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

namespace quorvel::testing {

inline void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}
inline void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

inline std::vector<std::uint8_t> wav_file(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                                          std::uint16_t bits, const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> out{'R', 'I', 'F', 'F'};
  put32(out, static_cast<std::uint32_t>(36 + data.size()));
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put32(out, 16);
  put16(out, tag);
  put16(out, channels);
  put32(out, rate);
  put32(out, rate * channels * bits / 8);
  put16(out, static_cast<std::uint16_t>(channels * bits / 8));
  put16(out, bits);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  put32(out, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// A mono 16-bit tone at 48 kHz with a smooth rise and fall (a cue like the program's own).
inline std::vector<std::uint8_t> tone_wav(double frequency, std::size_t samples, double peak) {
  std::vector<std::uint8_t> data;
  for (std::size_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    const double window = std::sin(std::numbers::pi * static_cast<double>(i) / static_cast<double>(samples - 1));
    const auto s =
        static_cast<std::int16_t>(std::lround(peak * window * std::sin(2 * std::numbers::pi * frequency * t)));
    put16(data, static_cast<std::uint16_t>(s));
  }
  return wav_file(1, 1, 48000, 16, data);
}

}  // namespace quorvel::testing
