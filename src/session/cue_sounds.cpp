#include "src/session/cue_sounds.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace quorvel::session {
namespace {

constexpr std::uint32_t kRate = 48'000;
constexpr std::size_t kSamples = 2'496;

void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xff));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  put16(out, static_cast<std::uint16_t>(value & 0xffff));
  put16(out, static_cast<std::uint16_t>(value >> 16));
}

std::vector<std::uint8_t> make_sound(double frequency, double peak) {
  std::vector<std::uint8_t> out;
  const std::uint32_t data_bytes = kSamples * 2;
  out.insert(out.end(), {'R', 'I', 'F', 'F'});
  put32(out, 36 + data_bytes);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put32(out, 16);
  put16(out, 1);  // PCM
  put16(out, 1);  // mono
  put32(out, kRate);
  put32(out, kRate * 2);
  put16(out, 2);
  put16(out, 16);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  put32(out, data_bytes);
  // A raised-cosine (Hann) envelope over the tone: silent at both ends, loudest in the middle. The
  // shape is scaled so that its loudest sample is exactly `peak`; the envelope alone never reaches
  // 1 where the tone does.
  std::vector<double> shape(kSamples);
  double loudest = 0;
  for (std::size_t i = 0; i < kSamples; ++i) {
    const double envelope = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / (kSamples - 1));
    const double tone = std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / kRate);
    shape[i] = envelope * tone;
    loudest = std::max(loudest, std::abs(shape[i]));
  }
  for (const double value : shape) {
    const auto sample = static_cast<std::int16_t>(std::lround(peak * value / loudest));
    put16(out, static_cast<std::uint16_t>(sample));
  }
  return out;
}

}  // namespace

std::span<const std::uint8_t> start_sound() {
  static const std::vector<std::uint8_t> sound = make_sound(770.0, 2'782.0);
  return sound;
}

std::span<const std::uint8_t> stop_sound() {
  static const std::vector<std::uint8_t> sound = make_sound(620.0, 2'783.0);
  return sound;
}

}  // namespace quorvel::session
