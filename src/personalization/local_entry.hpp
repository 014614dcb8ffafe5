// The decrypted form of one stored user entry and the vocabulary pair rule that both the store and
// the prompt apply. Pure value types and functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace quorvel {

struct LocalEntry {
  std::string id;
  std::string kind;
  std::string title;
  std::string body;
  bool keyboard_enabled = false;
  std::int64_t created_at_unix = 0;
  friend bool operator==(const LocalEntry&, const LocalEntry&) = default;
};

// Source at most 256 bytes, preferred form at most 256 bytes and not blank, neither holding NUL.
bool valid_vocabulary(std::string_view source, std::string_view preferred) noexcept;

}  // namespace quorvel

namespace quorvel::json {

template <>
struct Record<LocalEntry> {
  static constexpr auto fields = std::make_tuple(
      field("id", &LocalEntry::id), field("kind", &LocalEntry::kind), field("title", &LocalEntry::title),
      field("body", &LocalEntry::body), field("keyboardEnabled", &LocalEntry::keyboard_enabled),
      field("createdAtUnix", &LocalEntry::created_at_unix));
};

}  // namespace quorvel::json
