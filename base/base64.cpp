#include "base/base64.hpp"

namespace quorvel {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const std::uint8_t> bytes, std::string_view alphabet, bool padded) {
  const std::size_t whole = bytes.size() / 3;
  const std::size_t rest = bytes.size() % 3;
  std::string out(whole * 4 + (rest == 0 ? 0 : padded ? 4 : rest + 1), '=');
  std::size_t at = 0;
  std::size_t in = 0;
  for (; in + 3 <= bytes.size(); in += 3) {
    const std::uint32_t group = std::uint32_t{bytes[in]} << 16 | std::uint32_t{bytes[in + 1]} << 8 | bytes[in + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out[at++] = alphabet[(group >> shift) & 0x3F];
  }
  if (rest != 0) {
    std::uint32_t group = std::uint32_t{bytes[in]} << 16;
    if (rest == 2) group |= std::uint32_t{bytes[in + 1]} << 8;
    for (std::size_t i = 0; i <= rest; ++i) out[at++] = alphabet[(group >> (18 - 6 * i)) & 0x3F];
  }
  return out;
}

}  // namespace

std::string base64(std::span<const std::uint8_t> bytes) { return encode(bytes, kStandard, true); }

std::string base64(std::string_view bytes) {
  return base64(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string base64url(std::span<const std::uint8_t> bytes) { return encode(bytes, kUrlSafe, false); }

}  // namespace quorvel
