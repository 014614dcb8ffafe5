/*
 * Checks an entry's title and body against the limits of its kind and returns the first broken
 * rule's code, or nothing, with sizes measured both in bytes and in Unicode scalars.
 */
#include "src/entries/validation.hpp"

#include "base/text.hpp"

namespace quorvel::entry_validation {
namespace {

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool within(std::string_view s, std::size_t bytes, std::size_t chars) {
  return s.size() <= bytes && text::scalar_count(s) <= chars;
}

}  // namespace

std::optional<std::string_view> validate_fields(std::string_view kind, std::string_view title, std::string_view body) {
  const auto& limits = kFieldLimits;
  if (kind == "snippet") {
    if (text::is_blank(title) || !within(title, limits.trigger_bytes, limits.trigger_chars) || has_nul(title))
      return "IMPORT_INVALID_TRIGGER";
    if (text::is_blank(body) || !within(body, limits.content_bytes, limits.content_chars) || has_nul(body))
      return "IMPORT_INVALID_CONTENT";
    return std::nullopt;
  }
  if (kind == "vocabulary") {
    // A blank original passes here, while a blank correction is refused below.
    if (text::scalar_count(title) > limits.vocabulary_chars || has_nul(title)) return "IMPORT_INVALID_ORIGINAL";
    if (text::is_blank(body) || text::scalar_count(body) > limits.vocabulary_chars || has_nul(body))
      return "IMPORT_INVALID_CORRECTION";
    // The scalar limit alone does not bound the size: 100 three-byte characters pass 128 scalars
    // but take 300 bytes, over 256.
    if (title.size() > limits.vocabulary_bytes || body.size() > limits.vocabulary_bytes)
      return "IMPORT_VOCABULARY_BYTE_LIMIT";
  }
  return std::nullopt;
}

}  // namespace quorvel::entry_validation
