// The gbk decoder of the WHATWG Encoding Standard (its gb18030 decoder), in its fatal form: legacy
// Chinese text to UTF-8, or nothing at the first malformed sequence. Differs from glibc's iconv: a
// lone 0x80 is the euro sign, 0xA3 0xA0 is U+3000, and six two-byte codes keep their Private Use
// Area code points. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::import {

std::optional<std::string> decode_gbk(std::string_view bytes);

}  // namespace quorvel::import
