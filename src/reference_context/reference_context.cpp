#include "src/reference_context/reference_context.hpp"

#include "base/text.hpp"

namespace quorvel::reference_context {
namespace {

constexpr std::string_view kOpenLine = "<REFERENCE_CONTEXT trust=\"UNTRUSTED\">\n";
constexpr std::string_view kClose = "</REFERENCE_CONTEXT>";

void add_piece(std::string& body, std::string_view tag, std::string_view value) {
  if (value.empty()) return;
  body += '<';
  body += tag;
  body += ">\n";
  body += xml(value);
  body += "\n</";
  body += tag;
  body += ">\n";
}

}  // namespace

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

void Captured::prepare(bool keep_application, bool allow_image) {
  if (sources) {
    if (!sources->application) before.clear(), after.clear(), application.clear();
    if (!sources->selected_text) selected_text.clear();
    if (!sources->screen_ocr) screen_ocr.clear();
    if (!sources->screen_image) image_jpeg.reset();
  }
  before = std::string(text::trim(before));
  after = std::string(text::trim(after));
  if (!keep_application) application.clear();
  if (!allow_image || (image_jpeg && image_jpeg->size() > kMaxImageBytes)) image_jpeg.reset();
}

void Captured::lexical_inputs(std::string_view text_value, std::vector<std::string> terms) {
  lexical_text = std::string(text_value);
  lexical_terms = std::move(terms);
}

std::string Captured::append(std::string_view prompt, std::size_t other_length) const {
  const std::size_t used = prompt.size() + other_length + kPromptReserveBytes;
  std::string body;
  add_piece(body, "FOCUSED_BEFORE", before);
  add_piece(body, "FOCUSED_AFTER", after);
  add_piece(body, "SELECTED_TEXT", selected_text);
  add_piece(body, "APPLICATION", application);
  add_piece(body, "SCREEN_OCR", screen_ocr);
  if (body.empty() || used >= kPromptBudgetBytes) return std::string(prompt);

  const std::size_t frame = 2 + kOpenLine.size() + kClose.size();
  const std::size_t budget = kPromptBudgetBytes - used;
  if (budget <= frame) return std::string(prompt);
  if (body.size() > budget - frame) body.resize(text::floor_char_boundary(body, budget - frame));

  std::string out(prompt);
  out += "\n\n";
  out += kOpenLine;
  out += body;
  out += kClose;
  return out;
}

}  // namespace quorvel::reference_context
