/*
 * Picks likely names and technical terms out of a reference text and ranks them for a given spoken
 * or typed text. Each line passes through three rules, for labelled values, quoted text and
 * code-like tokens, and what they find is cleaned, scored and collected in one ranking. A term
 * that resembles the lexical text gets a bonus. The ranking is then sorted, terms already known or
 * repeated are dropped, and the best are returned up to a fixed number. Two normal forms are used:
 * a loose key for resemblance and a stricter identity for duplicates.
 */
#include "src/reference_context/context_lexical.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include <unicode/uchar.h>

#include "base/json.hpp"
#include "base/text.hpp"

namespace quorvel::context_lexical {
namespace {

struct Label {
  std::string_view label;
  std::string_view kind;
  std::uint16_t score;
};

// Labels are compared with lowercased text, so entries must be lower case. Keep the array size
// equal to the number of entries: with a larger size the rest would be empty labels, which a line
// starting with a colon would match.
constexpr std::array<Label, 23> kLabels = {{
    {"repository", kind::kRepository, 130}, {"repo", kind::kRepository, 130},
    {"仓库", kind::kRepository, 130},       {"project", kind::kProject, 130},
    {"项目", kind::kProject, 130},          {"product", kind::kProduct, 130},
    {"产品", kind::kProduct, 130},          {"organization", kind::kOrganization, 125},
    {"company", kind::kOrganization, 125},  {"公司", kind::kOrganization, 125},
    {"机构", kind::kOrganization, 125},     {"model", kind::kTechnicalTerm, 120},
    {"模型", kind::kTechnicalTerm, 120},    {"owner", kind::kUnknown, 110},
    {"customer", kind::kUnknown, 110},      {"document", kind::kUnknown, 110},
    {"负责人", kind::kUnknown, 110},        {"author", kind::kUnknown, 110},
    {"client", kind::kUnknown, 110},        {"客户", kind::kUnknown, 110},
    {"文档", kind::kUnknown, 110},          {"文件", kind::kUnknown, 110},
    {"file", kind::kUnknown, 110},
}};

// A related token scores 60 + 20 = 80 and stays below an unrelated quote at 90. A related quote
// reaches 110 and ties with an unrelated label of unknown kind, where the earlier position wins.
struct Scores {
  std::uint16_t quoted = 90;
  std::uint16_t token = 60;
  std::uint16_t related_bonus = 20;
};
constexpr Scores kScores{};

struct QuotePair {
  std::string_view open;
  std::string_view close;
};
// The first two pairs open and close with the same mark, so code that strips or scans quotes can't
// tell an opener from a closer by the mark alone.
constexpr std::array<QuotePair, 4> kQuotes = {{{"`", "`"}, {"\"", "\""}, {"\u201C", "\u201D"}, {"\u300C", "\u300D"}}};

struct TermLimits {
  std::size_t max_words = 8;
  std::size_t sentence_words = 3;     // more words than this with sentence punctuation: no term
  std::size_t clause_chars = 20;      // more characters than this with a comma or stop: no term
  std::size_t long_chars = 48;        // more characters than this with more than
  std::size_t long_words = 2;         //   this many words: no term
  std::size_t containment_chars = 4;  // both keys at least this long for containment
  std::size_t edit_bytes = 5;         // both keys longer than this for the edit test
  std::size_t max_ngram = 3;
};
constexpr TermLimits kLimits{};

// The ASCII full stop is in neither list, so dotted names and version numbers do not count as
// sentences.
constexpr std::array<std::string_view, 7> kSentenceMarks = {"。", "！", "？", "!", "?", "；", ";"};
constexpr std::array<std::string_view, 4> kClauseMarks = {"，", "。", "！", "？"};

// Plain ranges that no byte of a multi-byte UTF-8 character falls into, which lets the token scan
// step byte by byte.
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

template <class F>
void for_each_char(std::string_view s, F&& f) {
  for (std::size_t at = 0; at < s.size();) {
    const auto d = text::decode_at(s, at);
    f(d.scalar, at, d.length);
    at += d.length;
  }
}

// The words of `s` (runs without white space), as views into it.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for_each_char(s, [&](char32_t c, std::size_t at, std::size_t) {
    if (text::is_white_space(c)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  });
  // A last word with no white space after it is still open here.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string collapse(std::string_view s) {
  std::string out;
  for (const auto word : words(s)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

bool contains_any(std::string_view s, std::span<const std::string_view> marks) {
  return std::any_of(marks.begin(), marks.end(),
                     [&](std::string_view m) { return s.find(m) != std::string_view::npos; });
}

// Unicode counts letter numbers such as "Ⅳ" as alphabetic, so the number types are ruled out
// separately; a term made only of them has no letter.
bool is_letter(char32_t c) {
  if (!u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return false;
  const auto type = u_charType(static_cast<UChar32>(c));
  return type != U_DECIMAL_DIGIT_NUMBER && type != U_LETTER_NUMBER && type != U_OTHER_NUMBER;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool ascii_alphanumeric_only(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return text::is_ascii_alphanumeric(c); });
}

// Equal length with at most one differing position, or one character more in one of them.
bool one_edit_apart(std::string_view a, std::string_view b) {
  if (a.size() == b.size()) {
    std::size_t differences = 0;
    for (std::size_t i = 0; i < a.size(); ++i) differences += a[i] != b[i];
    return differences <= 1;
  }
  const std::string_view longer = a.size() > b.size() ? a : b;
  const std::string_view shorter = a.size() > b.size() ? b : a;
  if (longer.size() != shorter.size() + 1) return false;
  // Walks both strings and may skip one character of the longer. For "kubernetes" and "kubernets"
  // the mismatch at index 8 skips the "e", then "s" meets "s". A second mismatch fails, and if
  // none occurs the extra character is the last one.
  bool skipped = false;
  for (std::size_t i = 0, j = 0; j < shorter.size();) {
    if (longer[i] == shorter[j]) {
      ++i, ++j;
    } else if (skipped) {
      return false;
    } else {
      skipped = true;
      ++i;
    }
  }
  return true;
}

// The minimum length on both sides keeps very short keys, which occur inside many words, from
// counting as related. It also rules out the empty key, which every string contains.
bool contain_each_other(std::string_view a, std::size_t a_chars, std::string_view b, std::size_t b_chars) {
  return a_chars >= kLimits.containment_chars && b_chars >= kLimits.containment_chars &&
         (a.find(b) != std::string_view::npos || b.find(a) != std::string_view::npos);
}

// The lexical text prepared for many comparisons: its whole key, plus the keys of runs of one to
// three neighbouring tokens. "quick start guide" gives "quick", "quickstart", "quickstartguide",
// "start", "startguide" and "guide", so a name spoken as separate words can match its joined
// spelling.
struct Transcript {
  std::string key;
  std::size_t key_chars = 0;
  std::vector<std::string> ngrams;

  explicit Transcript(std::string_view lexical_text) : key(relevance_key(lexical_text)) {
    key_chars = text::scalar_count(key);
    const auto found = tokens(lexical_text);
    std::unordered_set<std::string> seen;
    for (std::size_t i = 0; i < found.size(); ++i) {
      std::string joined;
      for (std::size_t n = 0; n < kLimits.max_ngram && i + n < found.size(); ++n) {
        joined += found[i + n].text;
        // The key drops the marks inside tokens, so differently written runs can give the same
        // gram; `seen` keeps one of each.
        std::string gram = relevance_key(joined);
        if (seen.insert(gram).second) ngrams.push_back(std::move(gram));
      }
    }
  }

  // `k` must be a relevance key, as the stored strings are. Tests run from the whole text to the
  // single grams, and the first hit decides.
  bool relates(std::string_view k) const {
    const std::size_t k_chars = text::scalar_count(k);
    if (k == key || contain_each_other(k, k_chars, key, key_chars)) return true;
    // The edit test compares bytes, which equal characters only in ASCII. Both keys need at least
    // 6 bytes, because in shorter words one change often makes a different word.
    const bool k_editable = k.size() > kLimits.edit_bytes && ascii_alphanumeric_only(k);
    for (const auto& g : ngrams) {
      if (k == g || contain_each_other(k, k_chars, g, text::scalar_count(g))) return true;
      if (k_editable && g.size() > kLimits.edit_bytes && ascii_alphanumeric_only(g) && one_edit_apart(k, g))
        return true;
    }
    return false;
  }
};

class Ranking {
 public:
  explicit Ranking(std::string_view lexical_text) : transcript_(lexical_text) {}

  // Source text that does not clean up into a term is dropped here, so the rules can pass on
  // whatever they find. `position` is a byte offset in the whole reference.
  void consider(std::string_view source, std::string_view kind, std::uint16_t score, std::size_t position) {
    auto term = clean(source);
    if (!term) return;
    const bool related = transcript_.relates(relevance_key(*term));
    const auto total = static_cast<std::uint16_t>(score + (related ? kScores.related_bonus : 0));
    ranked_.push_back(Ranked{std::move(*term), kind, position, ranked_.size(), total});
  }

  // Consumes the ranking. Higher score comes first, then earlier position, then order of arrival;
  // as the arrival number is unique, the result is the same on each run although std::sort is not
  // stable.
  std::vector<Ranked> sorted() && {
    std::sort(ranked_.begin(), ranked_.end(), [](const Ranked& a, const Ranked& b) {
      if (a.score != b.score) return a.score > b.score;
      if (a.position != b.position) return a.position < b.position;
      return a.order < b.order;
    });
    return std::move(ranked_);
  }

 private:
  Transcript transcript_;
  std::vector<Ranked> ranked_;
};

void label_rule(std::string_view line, std::size_t offset, Ranking& ranking) {
  std::size_t start = 0;
  while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
  const std::size_t ascii = line.find(':', start);
  const std::size_t wide = line.find("：", start);
  // A colon that is not found gives npos, the largest value, so the minimum is the first colon
  // present, or npos when there is neither.
  const std::size_t mark = std::min(ascii, wide);
  if (mark == std::string_view::npos) return;
  // The wide colon takes several bytes in UTF-8, so the step past it depends on which one was
  // found.
  const std::size_t after = mark + (mark == ascii ? 1 : std::string_view("：").size());
  // The label must match in full: "Repo: x" is found, while "my repo: x" is not.
  const std::string label = text::unicode_lowercase(line.substr(start, mark - start));
  for (const auto& entry : kLabels) {
    if (entry.label != label) continue;
    // In `Repo: "foo"` the quote rule finds the same term again at 90; the entry from here, at
    // 130, sorts first and decides the kind.
    ranking.consider(text::trim(line.substr(after)), entry.kind, entry.score, offset + after);
    return;
  }
}

void quote_rule(std::string_view line, std::size_t offset, Ranking& ranking) {
  for (std::size_t at = 0; at < line.size();) {
    const QuotePair* pair = nullptr;
    for (const auto& q : kQuotes)
      if (line.substr(at).starts_with(q.open)) {
        pair = &q;
        break;
      }
    if (!pair) {
      // Stepping by one byte is fine, as an opening mark can't match in the middle of a UTF-8
      // character.
      ++at;
      continue;
    }
    const std::size_t inner = at + pair->open.size();
    const std::size_t close = line.find(pair->close, inner);
    if (close == std::string_view::npos) {
      // An opener without a closer on this line is passed over, and the search goes on inside the
      // text behind it.
      at = inner;
      continue;
    }
    ranking.consider(line.substr(inner, close - inner), kind::kUnknown, kScores.quoted, offset + inner);
    // Going on behind the closer keeps it from being taken as the next opener: `"a" b "c"` gives a
    // and c, not b.
    at = close + pair->close.size();
  }
}

// Accepts tokens with a digit, or with a lower-case letter and a capital after the first
// character: "v2" and "GitHub" pass, "Hello" and "NASA" do not. The token must not be empty, since
// the search for capitals starts at its second character.
bool token_candidate(std::string_view token) {
  if (std::any_of(token.begin(), token.end(), ascii_digit)) return token.size() > 1;
  const bool lower = std::any_of(token.begin(), token.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  const bool inner_upper = std::any_of(token.begin() + 1, token.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  return lower && inner_upper;
}

void token_rule(std::string_view line, std::size_t offset, Ranking& ranking) {
  // The whole line is judged, so one URL in it keeps all its words from becoming tokens; the other
  // two rules still apply.
  if (noise(text::trim(line))) return;
  for (const auto& token : tokens(line))
    if (token_candidate(token.text)) ranking.consider(token.text, kind::kUnknown, kScores.token, offset + token.offset);
}

}  // namespace

// A token starts at an ASCII letter and runs over letters and digits. A hyphen, dot or underscore
// belongs to it only with a letter or digit right behind: "gpt-4.1." gives "gpt-4.1", and "a--b"
// gives "a" and "b". Leading digits are skipped, so "3D" gives "D".
std::vector<Token> tokens(std::string_view s) {
  std::vector<Token> out;
  std::size_t at = 0;
  while (at < s.size()) {
    if (!ascii_letter(s[at])) {
      ++at;
      continue;
    }
    const std::size_t start = at;
    while (at < s.size()) {
      const char c = s[at];
      if (text::is_ascii_alphanumeric(c)) {
        ++at;
      } else if ((c == '-' || c == '.' || c == '_') && at + 1 < s.size() && text::is_ascii_alphanumeric(s[at + 1])) {
        at += 2;
      } else {
        break;
      }
    }
    out.push_back(Token{start, s.substr(start, at - start)});
  }
  return out;
}

// The loose form for resemblance: lower case without white space or the usual joining marks, so
// "Open-Source 2.0" and "open source 20" both become "opensource20".
std::string relevance_key(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for_each_char(s, [&](char32_t c, std::size_t at, std::size_t length) {
    if (text::is_white_space(c)) return;
    if (c < 0x80) {
      const char ascii = text::ascii_lower(static_cast<char>(c));
      if (ascii == '-' || ascii == '_' || ascii == '.' || ascii == ':' || ascii == '/' || ascii == '\\') return;
      out += ascii;
      return;
    }
    // A character on its own: no context (final sigma) applies, and one may become several.
    out += text::unicode_lowercase(s.substr(at, length));
  });
  return out;
}

// The strict form for duplicates: only case and spacing are evened out, so "foo-bar" and "foo bar"
// remain two terms although their relevance keys are equal.
std::string identity(std::string_view s) { return text::unicode_lowercase(collapse(s)); }

// True for web and mail links, data URIs, paths and addresses. The link scheme mark counts
// anywhere in the text, the other prefixes only at its start.
bool noise(std::string_view s) {
  const std::string lower = text::unicode_lowercase(s);
  if (lower.find("://") != std::string::npos || lower.starts_with("www.") || lower.starts_with("mailto:") ||
      lower.starts_with("data:"))
    return true;
  if (s.starts_with('/') || s.starts_with('\\') || s.starts_with("~/") || s.starts_with("~\\")) return true;
  if (s.size() >= 3 && ascii_letter(s[0]) && s[1] == ':' && (s[2] == '/' || s[2] == '\\')) return true;
  bool white = false;
  for_each_char(s, [&](char32_t c, std::size_t, std::size_t) { white = white || text::is_white_space(c); });
  // An address holds no white space, so a phrase that merely contains an "@" is kept.
  if (white) return false;
  const std::size_t at = s.find('@');
  return at != std::string_view::npos && s.find('.', at + 1) != std::string_view::npos;
}

std::optional<std::string> clean(std::string_view source) {
  // This has to come before collapsing, which turns line breaks into spaces and would join two
  // lines into one term.
  if (text::contains_char(source, '\n') || text::contains_char(source, '\r')) return std::nullopt;
  std::string collapsed = collapse(source);
  std::string_view term = collapsed;
  for (const auto& q : kQuotes) {
    // A lone quote mark both starts and ends with itself; requiring two characters keeps the
    // length below from wrapping under zero.
    if (text::scalar_count(term) >= 2 && term.starts_with(q.open) && term.ends_with(q.close)) {
      term = term.substr(q.open.size(), term.size() - q.open.size() - q.close.size());
      break;
    }
  }
  // Removing the quotes can bare spaces that stood just inside them.
  term = text::trim(term);

  const std::size_t chars = text::scalar_count(term);
  const std::size_t word_count = words(term).size();
  bool letter = false;
  bool control = false;
  for_each_char(term, [&](char32_t c, std::size_t, std::size_t) {
    letter = letter || is_letter(c);
    control = control || is_control(c);
  });
  // The limits are exclusive: three words with a question mark may pass, four do not; 48
  // characters in three words may pass, 49 do not. Counts are in characters, not bytes.
  if (chars < 1 || chars > kMaxTermChars || !letter || control || word_count > kLimits.max_words || noise(term) ||
      (word_count > kLimits.sentence_words && contains_any(term, kSentenceMarks)) ||
      (chars > kLimits.clause_chars && contains_any(term, kClauseMarks)) ||
      (chars > kLimits.long_chars && word_count > kLimits.long_words))
    return std::nullopt;
  return std::string(term);
}

std::vector<Candidate> extract(std::string_view reference, std::string_view lexical_text,
                               std::span<const std::string> lexical_terms) {
  Ranking ranking(lexical_text);
  for (std::size_t start = 0; start < reference.size();) {
    const std::size_t feed = reference.find('\n', start);
    // The line keeps its line feed, so `end` is always past `start` and the loop moves on even
    // over empty lines.
    const std::size_t end = feed == std::string_view::npos ? reference.size() : feed + 1;
    const std::string_view line = reference.substr(start, end - start);
    label_rule(line, start, ranking);
    quote_rule(line, start, ranking);
    token_rule(line, start, ranking);
    start = end;
  }

  // Holds the caller's terms first and then each chosen one, so a single insert rejects both known
  // terms and repeats. The list is sorted, so the highest-scoring spelling and its kind survive.
  std::unordered_set<std::string> known;
  for (const auto& term : lexical_terms) known.insert(identity(term));
  std::vector<Candidate> chosen;
  for (auto& ranked : std::move(ranking).sorted()) {
    if (chosen.size() >= kMaxCandidates) break;
    // The identity is taken before the term is moved out below.
    if (!known.insert(identity(ranked.term)).second) continue;
    chosen.push_back(Candidate{std::move(ranked.term), ranked.kind});
  }
  return chosen;
}

// The ordered object keeps "term" ahead of "kind" in the text.
std::string to_json(const Candidate& candidate) {
  json::Ordered object;
  object["term"] = candidate.term;
  object["kind"] = std::string(candidate.kind);
  return json::write(object);
}

}  // namespace quorvel::context_lexical
