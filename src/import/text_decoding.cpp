/*
 * Turns a file's bytes into text, trying UTF-8 first because its multi-byte sequences often also
 * pass as GBK and would come out as the wrong characters.
 */
#include "src/import/text_decoding.hpp"

#include "base/failure.hpp"
#include "base/text.hpp"
#include "src/import/gbk.hpp"

namespace quorvel::import {

std::string decode_text(std::string_view bytes) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (bytes.starts_with(kByteOrderMark)) bytes.remove_prefix(kByteOrderMark.size());
  if (text::valid_utf8(bytes)) return std::string(bytes);
  auto decoded = decode_gbk(bytes);
  if (!decoded) throw Failure("IMPORT_TEXT_ENCODING_UNSUPPORTED");
  return std::move(*decoded);
}

}  // namespace quorvel::import
