/*
 * Escapes text for the tagged blocks, reports whether a record still has content, and stores the
 * lexical inputs that append() later hands to candidate extraction. Escaping works byte by byte,
 * so escaping pieces separately equals escaping the whole, which reference() relies on.
 */
#include "src/reference_context/reference_context.hpp"

namespace quorvel::reference_context {

std::string xml(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Lexical inputs alone do not count as context.
bool Captured::holds_context() const noexcept {
  return !before.empty() || !after.empty() || !selected_text.empty() || !application.empty() || !screen_ocr.empty() ||
         image_jpeg.has_value();
}

void Captured::lexical_inputs(std::string_view text_value, std::vector<std::string> terms) {
  lexical_text = std::string(text_value);
  lexical_terms = std::move(terms);
}

}  // namespace quorvel::reference_context
