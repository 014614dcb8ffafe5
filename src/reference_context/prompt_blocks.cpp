// Cutting a captured record to its budgets and writing it into a text-model prompt as the
// lexical-candidate block and the untrusted reference block.
#include <algorithm>
#include <array>

#include "base/text.hpp"
#include "src/reference_context/context_lexical.hpp"
#include "src/reference_context/reference_context.hpp"

namespace quorvel::reference_context {
namespace {

constexpr std::string_view kReferenceOpen = "<REFERENCE_CONTEXT trust=\"UNTRUSTED\">";
constexpr std::string_view kReferenceClose = "</REFERENCE_CONTEXT>";
constexpr std::string_view kCandidatesOpen = "<CONTEXT_LEXICAL_CANDIDATES authority=\"SUPPORTING_LEXICAL_ONLY\">";
constexpr std::string_view kCandidatesClose = "</CONTEXT_LEXICAL_CANDIDATES>";

struct Field {
  std::string_view tag;
  std::string Captured::*text;
};
// The order is a priority: reference() writes the fields in this sequence and stops at the first
// that does not fit, so screen text is lost before the texts around the caret.
constexpr std::array<Field, 5> kFields = {{{"FOCUSED_BEFORE", &Captured::before},
                                           {"FOCUSED_AFTER", &Captured::after},
                                           {"SELECTED_TEXT", &Captured::selected_text},
                                           {"APPLICATION", &Captured::application},
                                           {"SCREEN_OCR", &Captured::screen_ocr}}};

// Byte offset after the first `n` characters.
std::size_t prefix_bytes(std::string_view s, std::size_t n) {
  // Steps by whole decoded characters, so a cut never splits a multi-byte one; a count past the
  // end gives the full size.
  std::size_t at = 0;
  for (; n > 0 && at < s.size(); --n) at += text::decode_at(s, at).length;
  return at;
}

std::string first_chars(std::string_view s, std::size_t n) { return std::string(s.substr(0, prefix_bytes(s, n))); }

std::string last_chars(std::string_view s, std::size_t n) {
  const std::size_t count = text::scalar_count(s);
  if (n >= count) return std::string(s);
  return std::string(s.substr(prefix_bytes(s, count - n)));
}

// The wrapper costs 2 * tag.size() + 8 bytes, whatever the content; reference() charges it before
// cutting a value.
std::string piece(std::string_view tag, std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size() + 2 * tag.size() + 8);
  out += '<';
  out += tag;
  out += ">\n";
  out += escaped;
  out += "\n</";
  out += tag;
  out += ">\n";
  return out;
}

// Makes one pass and never searches the inserted text again. `from` must not be empty, or the
// search would not advance.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t at = 0;
  for (std::size_t found; (found = s.find(from, at)) != std::string::npos; at = found + from.size()) {
    out.append(s, at, found - at);
    out += to;
  }
  out.append(s, at);
  s = std::move(out);
}

// The ampersand goes last: escaped text "&amp;lt;" must come back as "&lt;", while decoding it
// first would turn it into a bare angle bracket.
std::string unescape(std::string s) {
  replace_all(s, "&lt;", "<");
  replace_all(s, "&gt;", ">");
  replace_all(s, "&quot;", "\"");
  replace_all(s, "&apos;", "'");
  replace_all(s, "&amp;", "&");
  return s;
}

// JSON escapes keep the term's value for a JSON reader, yet no term can write a tag that closes
// the block.
std::string candidate_line(const context_lexical::Candidate& candidate) {
  std::string line = context_lexical::to_json(candidate);
  replace_all(line, "<", "\\u003c");
  replace_all(line, ">", "\\u003e");
  replace_all(line, "&", "\\u0026");
  return line;
}

std::string lexical_block(const std::vector<context_lexical::Candidate>& candidates) {
  std::string out(kCandidatesOpen);
  out += '\n';
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0) out += '\n';
    out += candidate_line(candidates[i]);
  }
  out += '\n';
  out += kCandidatesClose;
  out += "\n\n";
  return out;
}

}  // namespace

void Captured::prepare(bool include_selected_text, bool allow_image) {
  const PromptBudget& k = kPromptBudget;
  if (sources) {
    // The application source also governs the caret texts, so all three go together.
    if (!sources->application) before.clear(), after.clear(), application.clear();
    if (!sources->selected_text) selected_text.clear();
    if (!sources->screen_ocr) screen_ocr.clear();
    if (!sources->screen_image) image_jpeg.reset();
  }
  // Trimming precedes counting, so outer white space takes no share of the budget.
  before = std::string(text::trim(before));
  after = std::string(text::trim(after));
  if (!include_selected_text) selected_text.clear();

  const std::size_t B = text::scalar_count(before), A = text::scalar_count(after);
  const std::size_t S = text::scalar_count(selected_text), P = text::scalar_count(application),
                    O = text::scalar_count(screen_ocr);
  // The caret texts are charged for their wrapper too, but only when one has content: 5,000 before
  // and 100 after give 4,000 + 41 = 4,041.
  const std::size_t E = B + A == 0 ? 0 : std::min(B + A, k.caret_chars) + k.caret_wrapper_chars;

  std::size_t c = std::min(E, k.caret_floor_chars), s = std::min(S, k.selected_floor_chars),
              p = std::min(P, k.application_floor_chars), o = std::min(O, k.ocr_floor_chars);
  // The floors add up to 10,000 of 16,000, so this cannot wrap. With every text long, 6,000
  // remain: the caret takes 2,041, the selection the last 3,959 (7,959 in all), and application
  // and screen text stay at 2,000 each.
  std::size_t rest = k.prepared_chars - (c + s + p + o);
  const auto grow = [&rest](std::size_t& share, std::size_t want) {
    const std::size_t more = std::min(want > share ? want - share : 0, rest);
    share += more;
    rest -= more;
  };
  grow(c, E);
  grow(s, std::min(S, k.selected_chars));
  grow(p, std::min(P, k.application_chars));
  grow(o, std::min(O, k.ocr_chars));

  // Each side gets half, an odd character going to `before`, then takes what the other leaves.
  // With 4,000 to share, 5,000 before and 100 after, the halves give 2,000 and 100, and `before`
  // grows to 3,900.
  const std::size_t T = c > k.caret_wrapper_chars ? c - k.caret_wrapper_chars : 0;
  std::size_t b = std::min((T + 1) / 2, B);
  std::size_t a = std::min(T / 2, A);
  b += std::min(T - b - a, B - b);
  a += std::min(T - b - a, A - a);

  before = last_chars(before, b);
  after = first_chars(after, a);
  selected_text = first_chars(selected_text, s);
  application = first_chars(application, p);
  screen_ocr = first_chars(screen_ocr, o);
  if (!allow_image || (image_jpeg && image_jpeg->size() > k.image_bytes)) image_jpeg.reset();
}

std::string Captured::reference(std::size_t limit) const {
  std::string body;
  for (const auto& field : kFields) {
    const std::string& value = this->*field.text;
    if (value.empty()) continue;
    const std::string escaped = xml(value);
    const std::string whole = piece(field.tag, escaped);
    if (body.size() + whole.size() <= limit) {
      body += whole;
      continue;
    }
    const std::size_t overhead = whole.size() - escaped.size();
    std::string prefix;
    // Escapes one source character at a time, so the cut cannot fall inside an entity or a
    // multi-byte character.
    for (std::size_t at = 0; at < value.size();) {
      const std::size_t length = text::decode_at(value, at).length;
      const std::string next = xml(std::string_view(value).substr(at, length));
      if (body.size() + overhead + prefix.size() + next.size() > limit) break;
      prefix += next;
      at += length;
    }
    if (!prefix.empty()) body += piece(field.tag, prefix);
    // Nothing follows a cut field, even if a later one would fit.
    break;
  }
  return body;
}

std::string Captured::append(std::string_view prompt, std::size_t extra) const {
  const PromptBudget& k = kPromptBudget;
  const std::size_t used = prompt.size() + extra + k.reserve_bytes;
  // Compared before subtracting because the sizes are unsigned; a prompt that uses up the budget
  // gets a limit of 0.
  const std::size_t limit = used >= k.prompt_bytes ? 0 : k.prompt_bytes - used;
  std::string body = reference(limit);
  if (body.empty()) return std::string(prompt);

  std::string lexical;
  if (sources) {
    // Candidates are drawn from the shortened body, so they come from text the model also
    // receives. That body replaces the full one only when candidates exist; otherwise the
    // set-aside bytes stay with the reference.
    std::string reduced = reference(limit > k.candidates_bytes ? limit - k.candidates_bytes : 0);
    const auto candidates = context_lexical::extract(unescape(reduced), lexical_text, lexical_terms);
    if (!candidates.empty()) {
      lexical = lexical_block(candidates);
      body = std::move(reduced);
    }
  }

  std::string blocks = std::move(lexical);
  blocks += kReferenceOpen;
  blocks += '\n';
  blocks += body;
  blocks += kReferenceClose;

  std::string out(prompt);
  // The blocks take the marker's place where the prompt has one; otherwise they follow after a
  // blank line.
  if (out.find(kPlaceholder) != std::string::npos) {
    replace_all(out, kPlaceholder, blocks);
    return out;
  }
  out += "\n\n";
  out += blocks;
  return out;
}

}  // namespace quorvel::reference_context
