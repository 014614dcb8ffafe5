// Text helpers over UTF-8: white space (the Unicode White_Space set), trimming and blank tests,
// counts in Unicode scalar values and UTF-16 units, character boundaries, ASCII case folding,
// hexadecimal digits and UTF-8 validation. Pure functions; invalid UTF-8 bytes count as one
// non-space character each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::text {

// True for the characters with the Unicode property White_Space (U+3000 included).
bool is_white_space(char32_t c) noexcept;

std::string_view trim(std::string_view s) noexcept;
std::string_view trim_start(std::string_view s) noexcept;
std::string_view trim_end(std::string_view s) noexcept;
bool is_blank(std::string_view s) noexcept;

// The bytes as lower-case hexadecimal digits, two a byte.
std::string lower_hex(std::span<const std::uint8_t> bytes);

// The value (0 to 15) of an ASCII hexadecimal digit of either case, or -1 for any other byte.
constexpr int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The next scalar value at `pos` and its byte length; an invalid byte decodes as U+FFFD of length 1.
struct Decoded {
  char32_t scalar;
  std::size_t length;
};
Decoded decode_at(std::string_view s, std::size_t pos) noexcept;

bool valid_utf8(std::string_view s) noexcept;
// `s` with every invalid byte replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);
std::size_t scalar_count(std::string_view s) noexcept;
std::size_t utf16_length(std::string_view s) noexcept;
// True when `offset` is 0, the size, or the start of an encoded character.
bool is_char_boundary(std::string_view s, std::size_t offset) noexcept;
// The largest character boundary not above `offset`.
std::size_t floor_char_boundary(std::string_view s, std::size_t offset) noexcept;
// The byte offset of the character at UTF-16 index `units`, or nothing when it falls inside a
// character or past the end.
std::optional<std::size_t> byte_offset_of_utf16(std::string_view s, std::size_t units) noexcept;

void append_utf8(std::string& out, char32_t scalar);

char ascii_lower(char c) noexcept;
char ascii_upper(char c) noexcept;
std::string ascii_lowercase(std::string_view s);
std::string ascii_uppercase(std::string_view s);
// The full Unicode lower-case mapping of the whole string (context-sensitive, as for final sigma);
// invalid bytes become U+FFFD.
std::string unicode_lowercase(std::string_view s);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) noexcept;
bool is_ascii_alphanumeric(char c) noexcept;

bool contains_char(std::string_view s, char c) noexcept;

}  // namespace quorvel::text
