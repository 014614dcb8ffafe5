/*
 * Both conversions walk their input once, one scalar at a time, and no state is shared between
 * calls.
 */
#include "native/desktop/utf16.hpp"

#include "base/text.hpp"

namespace quorvel::native {

std::u16string to_utf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const auto decoded = text::decode_at(utf8, i);
    char32_t c = decoded.scalar;
    // A decoded length of zero still moves on one byte, so the loop ends on any input.
    i += decoded.length == 0 ? 1 : decoded.length;
    if (c >= 0x10000) {
      // U+1F600 less 0x10000 is 0xF600: its upper bits give 0xD83D, its low ten bits 0xDE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string to_utf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t c = utf16[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    text::append_utf8(out, c);
  }
  return out;
}

bool splits_surrogate_pair(std::u16string_view text, std::size_t at) noexcept {
  // Neither end of the text has a unit on both sides; this also keeps `at - 1` from wrapping.
  if (at == 0 || at >= text.size()) return false;
  return text[at - 1] >= 0xD800 && text[at - 1] <= 0xDBFF && text[at] >= 0xDC00 && text[at] <= 0xDFFF;
}

}  // namespace quorvel::native
