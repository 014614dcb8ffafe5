#include "base/base64.hpp"

#include <array>

namespace quorvel::base64 {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kNotInAlphabet = 0xFF;

constexpr std::array<std::uint8_t, 256> kValues = [] {
  std::array<std::uint8_t, 256> values{};
  values.fill(kNotInAlphabet);
  for (std::size_t i = 0; i < kStandard.size(); ++i) values[static_cast<unsigned char>(kStandard[i])] = i;
  return values;
}();

std::string encode_with(std::span<const std::uint8_t> bytes, std::string_view alphabet, bool padded) {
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

std::string encode(std::span<const std::uint8_t> bytes) { return encode_with(bytes, kStandard, true); }

std::string encode_url(std::span<const std::uint8_t> bytes) { return encode_with(bytes, kUrlSafe, false); }

std::optional<std::string> decode_canonical(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::size_t padding = last ? (text[i + 3] == '=') + (text[i + 3] == '=' && text[i + 2] == '=') : 0;
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4 - padding; ++k) {
      const std::uint8_t value = kValues[static_cast<unsigned char>(text[i + k])];
      if (value == kNotInAlphabet) return std::nullopt;
      n = (n << 6) | value;
    }
    n <<= 6 * padding;
    // The bits a padded group does not use must be zero.
    if ((padding == 1 && (n & 0xFF)) || (padding == 2 && (n & 0xFFFF))) return std::nullopt;
    out.push_back(static_cast<char>(n >> 16));
    if (padding < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

}  // namespace quorvel::base64
