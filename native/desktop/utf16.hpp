// Texts exchanged with accessibility count UTF-16 units; the rest of the program holds UTF-8.
// Conversions between the two, and the surrogate test of a boundary. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::native {

// UTF-16 of valid UTF-8 (invalid sequences become U+FFFD).
std::u16string to_utf16(std::string_view utf8);
// UTF-8 of UTF-16 (a lone surrogate becomes U+FFFD).
std::string to_utf8(std::u16string_view utf16);
// Whether offset `at` falls between the two halves of a surrogate pair.
bool splits_surrogate_pair(std::u16string_view text, std::size_t at) noexcept;

}  // namespace quorvel::native
