// Two readers of JSON text beside the strict parse of base/json.hpp, with its limits (nesting
// beyond kMaxDepth, a raw NUL): the parse that answers nothing instead of failing, and the read of
// one leading member that stops there. Pure; no shared state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace quorvel::json {

// The strict parse, or nothing for a text it refuses: for readers to whom any unreadable text means
// the same thing.
std::optional<Value> try_parse(std::string_view text);

// The string member `key` of a JSON object text, read only as far as that member (at the top level):
// nothing when the text is not an object, breaks off before the member, nests beyond kMaxDepth on
// the way, or holds no such string member. For large texts whose one wanted member comes first.
std::optional<std::string> leading_string_member(std::string_view text, std::string_view key);

}  // namespace quorvel::json
