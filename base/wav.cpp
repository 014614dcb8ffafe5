/*
 * Fills a header field by field at fixed byte offsets and puts it in front of the samples, after
 * the length is rounded down to whole samples so that the header's sizes match the bytes copied.
 */
#include "base/wav.hpp"

#include <algorithm>
#include <string_view>

namespace quorvel::wav {
namespace {

void put_le(std::uint8_t* at, std::uint32_t value, int bytes) {
  // Shifting stores the lowest byte first on any host: 16000 (0x3E80) becomes 80 3E 00 00.
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

std::array<std::uint8_t, kHeaderBytes> header(std::uint32_t data_bytes) {
  std::array<std::uint8_t, kHeaderBytes> h{};
  const auto tag = [&h](std::size_t at, std::string_view text) { std::copy(text.begin(), text.end(), h.begin() + at); };
  tag(0, "RIFF");
  // The RIFF size excludes its own tag and size field, so 44 - 8 = 36 header bytes count.
  put_le(&h[4], data_bytes + 36, 4);
  tag(8, "WAVE");
  tag(12, "fmt ");
  put_le(&h[16], 16, 4);  // the fmt chunk's length
  put_le(&h[20], 1, 2);   // PCM
  put_le(&h[22], 1, 2);   // mono
  put_le(&h[24], kSampleRate, 4);
  put_le(&h[28], kSampleRate * kBytesPerSample, 4);
  put_le(&h[32], kBytesPerSample, 2);  // block align
  put_le(&h[34], 16, 2);               // bits per sample
  tag(36, "data");
  put_le(&h[40], data_bytes, 4);
  return h;
}

std::vector<std::uint8_t> encode(std::span<const std::uint8_t> pcm) {
  // Clearing the lowest bit rounds down to even: 5 bytes give 4.
  const auto length = static_cast<std::uint32_t>(pcm.size() & ~std::size_t{1});
  const auto head = header(length);
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderBytes + length);
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), pcm.begin(), pcm.begin() + length);
  return out;
}

}  // namespace quorvel::wav
