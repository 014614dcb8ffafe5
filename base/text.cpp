/*
 * Handles UTF-8 text by character, by UTF-16 unit and by ASCII case, with no state of its own.
 * Trimming, validation, repair, counting and offset conversion all step through the text with one
 * decoder, which reports a malformed byte as a replacement character of length 1, so each loop
 * moves forward on any input. The ASCII helpers leave other bytes alone, and full Unicode
 * lowercasing goes through ICU by way of UTF-16.
 */
#include "base/text.hpp"

#include <unicode/ustring.h>

#include <algorithm>
#include <vector>

namespace quorvel::text {

bool is_white_space(char32_t c) noexcept {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    // This range covers the typographic spaces; the zero-width space U+200B lies just outside it
    // and does not count.
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

// Requires `pos` below the size of `s`. A malformed sequence gives U+FFFD with length 1, while a
// genuine U+FFFD in the text has length 3; callers tell the two apart by that length.
Decoded decode_at(std::string_view s, std::size_t pos) noexcept {
  constexpr Decoded kInvalid{0xFFFD, 1};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1};
  std::size_t length;
  char32_t scalar;
  char32_t min;
  // The leads 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, scalar = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, scalar = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, scalar = lead & 0x07, min = 0x10000;
  } else {
    return kInvalid;
  }
  // A sequence cut off by the end of the text counts as malformed, so its lead byte is reported
  // alone.
  if (pos + length > s.size()) return kInvalid;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return kInvalid;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro
    // sign.
    scalar = (scalar << 6) | (next & 0x3F);
  }
  // Refuses overlong forms (E0 80 80 gives 0, below 0x800), surrogates, and values past the last
  // code point, such as F4 90 80 80, which gives 0x110000.
  if (scalar < min || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return kInvalid;
  return {scalar, length};
}

namespace {

bool is_continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The start of the character that ends at `end` (exclusive), for valid UTF-8; an invalid tail
// steps back one byte.
std::size_t previous_start(std::string_view s, std::size_t end) noexcept {
  // `end` must be at least 1.
  std::size_t start = end - 1;
  const std::size_t lowest = end >= 4 ? end - 4 : 0;
  while (start > lowest && is_continuation(s[start])) --start;
  // The candidate counts only if its character ends exactly at `end`. For "a" followed by a stray
  // 0x80, the decoder finds length 1 where 2 is needed, so only the stray byte is stepped over.
  if (decode_at(s, start).length == end - start) return start;
  return end - 1;
}

}  // namespace

std::string_view trim_start(std::string_view s) noexcept {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const Decoded d = decode_at(s, pos);
    if (d.length == 1 && d.scalar == 0xFFFD) break;
    if (!is_white_space(d.scalar)) break;
    pos += d.length;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) noexcept {
  std::size_t end = s.size();
  while (end > 0) {
    const std::size_t start = previous_start(s, end);
    const Decoded d = decode_at(s, start);
    // A malformed byte decodes to U+FFFD, which is not white space, so trimming stops there and
    // keeps it.
    if (d.length != end - start || !is_white_space(d.scalar)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) noexcept { return trim_end(trim_start(s)); }

std::string lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    // The high half goes first, so 0xAF becomes "af".
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

// Empty text is blank as well.
bool is_blank(std::string_view s) noexcept { return trim_start(s).empty(); }

bool valid_utf8(std::string_view s) noexcept {
  for (std::size_t pos = 0; pos < s.size();) {
    const Decoded d = decode_at(s, pos);
    if (d.scalar == 0xFFFD && d.length == 1 && static_cast<unsigned char>(s[pos]) >= 0x80) return false;
    pos += d.length;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  if (valid_utf8(s)) return std::string(s);
  std::string out;
  // Each malformed byte grows from one byte to three; the spare room is only a starting guess, as
  // the string grows when needed.
  out.reserve(s.size() + 8);
  for (std::size_t pos = 0; pos < s.size();) {
    const Decoded d = decode_at(s, pos);
    // Malformed bytes are replaced one by one: a euro sign missing its last byte becomes two
    // replacement characters.
    if (d.scalar == 0xFFFD && d.length == 1) append_utf8(out, 0xFFFD);
    else out.append(s.substr(pos, d.length));
    pos += d.length;
  }
  return out;
}

std::size_t scalar_count(std::string_view s) noexcept {
  std::size_t count = 0;
  // Each malformed byte counts as one scalar.
  for (std::size_t pos = 0; pos < s.size(); pos += decode_at(s, pos).length) ++count;
  return count;
}

std::size_t utf16_length(std::string_view s) noexcept {
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    const Decoded d = decode_at(s, pos);
    // Scalars from 0x10000 up take a surrogate pair, so "a" followed by an emoji such as U+1F600
    // is 3 units in 5 bytes.
    units += d.scalar >= 0x10000 ? 2 : 1;
    pos += d.length;
  }
  return units;
}

bool is_char_boundary(std::string_view s, std::size_t offset) noexcept {
  // The end is answered here because there is no byte to inspect at that offset.
  if (offset == 0 || offset == s.size()) return true;
  if (offset > s.size()) return false;
  return !is_continuation(s[offset]);
}

std::size_t floor_char_boundary(std::string_view s, std::size_t offset) noexcept {
  // An offset past the end is brought back to the end. Otherwise the loop backs over continuation
  // bytes: offset 1 inside the two bytes of U+00E9 becomes 0.
  if (offset >= s.size()) return s.size();
  while (offset > 0 && !is_char_boundary(s, offset)) --offset;
  return offset;
}

std::optional<std::size_t> byte_offset_of_utf16(std::string_view s, std::size_t units) noexcept {
  std::size_t seen = 0;
  std::size_t pos = 0;
  while (seen < units && pos < s.size()) {
    const Decoded d = decode_at(s, pos);
    seen += d.scalar >= 0x10000 ? 2 : 1;
    pos += d.length;
  }
  // The counts differ when `units` lies past the end or splits a surrogate pair: for U+1F600
  // alone, 1 gives nothing and 2 gives byte offset 4.
  if (seen != units) return std::nullopt;
  return pos;
}

// Expects `c` to be a Unicode scalar value, since it makes no check. U+00E9 is written as C3 A9,
// the reverse of what decode_at does.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Upper and lower case lie 32 apart in ASCII. Bytes of multi-byte characters pass unchanged, so
// UTF-8 stays intact.
char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
char ascii_upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

std::string ascii_uppercase(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), ascii_upper);
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) noexcept {
  // The sizes are compared first because std::equal is given no end for `b` and would otherwise
  // read past a shorter one.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string unicode_lowercase(std::string_view s) {
  if (s.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  // UTF-16 never needs more units than the UTF-8 text has bytes; the extra one leaves room for a
  // terminator.
  std::vector<UChar> wide(s.size() + 1);
  int32_t wide_length = 0;
  u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &wide_length, s.data(),
                       static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &status);
  // Lowercasing can lengthen text: U+0130 becomes "i" plus a combining dot, two units for one.
  std::vector<UChar> lower(static_cast<std::size_t>(wide_length) * 3 + 1);
  status = U_ZERO_ERROR;
  const int32_t lower_length =
      u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(), wide_length, "", &status);
  // One UTF-16 unit needs at most three UTF-8 bytes, and a pair needs four for its two units; the
  // excess is cut off below.
  std::string out(static_cast<std::size_t>(lower_length) * 3, '\0');
  int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, lower.data(), lower_length, &status);
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

// Explicit ranges keep the answer independent of the C locale, unlike std::isalnum.
bool is_ascii_alphanumeric(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool contains_char(std::string_view s, char c) noexcept { return s.find(c) != std::string_view::npos; }

}  // namespace quorvel::text
