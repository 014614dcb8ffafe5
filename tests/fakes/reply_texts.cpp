/*
 * Formats time stamps and escapes query values for the fakes' replies.
 */
#include "tests/fakes/reply_texts.hpp"

#include <cctype>

#include "base/rfc3339.hpp"

namespace quorvel::fakes {

std::string rfc3339_seconds(std::chrono::system_clock::time_point at) {
  return rfc3339::format(rfc3339::Instant::from(std::chrono::floor<std::chrono::seconds>(at)));
}

std::string percent_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned because isalnum is undefined for negative values and the table index must stay within
  // 0 to 15; a space, 0x20, becomes "%20".
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace quorvel::fakes
