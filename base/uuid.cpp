/*
 * Converts sixteen-byte ids to and from text and draws new ones from the kernel's random source.
 * Parsing picks the form by length alone, strips any wrapper and hyphens, and ends in one shared
 * digit decoder. Formatting writes the plain digits first, then inserts hyphens from the position
 * table that parsing also uses.
 */
#include "base/uuid.hpp"

#include <sys/random.h>

#include <cerrno>

#include "base/failure.hpp"
#include "base/text.hpp"

namespace quorvel::uuid {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::size_t kHyphenPositions[] = {8, 13, 18, 23};

std::optional<Bytes> parse_digits(std::string_view digits) noexcept {
  if (digits.size() != 32) return std::nullopt;
  Bytes id{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int high = text::hex_digit(digits[2 * i]);
    const int low = text::hex_digit(digits[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    id[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return id;
}

std::optional<Bytes> parse_hyphenated(std::string_view text) noexcept {
  if (text.size() != 36) return std::nullopt;
  std::string digits;
  std::size_t next_hyphen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Positions refer to the full 36-character text. A hyphen anywhere else is kept as a digit and
    // makes parse_digits fail.
    if (next_hyphen < 4 && i == kHyphenPositions[next_hyphen]) {
      if (text[i] != '-') return std::nullopt;
      ++next_hyphen;
    } else {
      digits += text[i];
    }
  }
  return parse_digits(digits);
}

}  // namespace

Bytes random_v4() {
  Bytes id{};
  std::size_t filled = 0;
  while (filled < id.size()) {
    // A call may fill only part of the request or be interrupted by a signal, so the loop resumes
    // at the first unfilled byte.
    const ssize_t got = getrandom(id.data() + filled, id.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw Failure("RANDOM_UNAVAILABLE");
    }
    filled += static_cast<std::size_t>(got);
  }
  // Sets version 4 and the variant bits, leaving 122 random bits: 0xFF becomes 0x4F here and 0xBF
  // in byte 8.
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
  return id;
}

std::string simple(const Bytes& id) {
  std::string out;
  out.reserve(32);
  for (const std::uint8_t byte : id) {
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0x0F];
  }
  return out;
}

std::string hyphenated(const Bytes& id) {
  std::string digits = simple(id);
  // Ascending order matters, as each position counts the hyphens already inserted: 13 is 12 digits
  // plus one hyphen.
  for (const std::size_t position : kHyphenPositions) digits.insert(position, 1, '-');
  return digits;
}

std::optional<Bytes> parse(std::string_view text) noexcept {
  constexpr std::string_view kUrnPrefix = "urn:uuid:";
  switch (text.size()) {
    case 32: return parse_digits(text);
    case 36: return parse_hyphenated(text);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parse_hyphenated(text.substr(1, 36));
    case 45:
      if (!text.starts_with(kUrnPrefix)) return std::nullopt;
      return parse_hyphenated(text.substr(kUrnPrefix.size()));
    default: return std::nullopt;
  }
}

}  // namespace quorvel::uuid
