// The text of a CSV or Markdown import file: UTF-8 (a leading byte-order mark dropped) or, when the
// bytes are not UTF-8, legacy Chinese text read by the gbk decoder. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::import {

// "IMPORT_TEXT_ENCODING_UNSUPPORTED" when the bytes are neither.
std::string decode_text(std::string_view bytes);

}  // namespace quorvel::import
