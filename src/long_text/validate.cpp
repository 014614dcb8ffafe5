/*
 * Judges an edited text by comparing counts and patterns with its source, and reads list numbers
 * back out of finished answers. validate runs its checks in a fixed order and reports the first
 * that fails, so marker damage hides a later omission. next_list_number walks the answers
 * backwards and parses the lines as ASCII or Chinese numerals. Nothing is stored between calls.
 */
#include "src/long_text/validate.hpp"

#include <unicode/uchar.h>

#include <limits>
#include <vector>

#include "base/text.hpp"
#include "src/long_text/plan.hpp"

namespace quorvel::long_text {
namespace {

using murmelin_core::occurrences;

constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint64_t>::max();

// Corrections and hesitations a model may rightly drop; they do not count as omitted.
constexpr std::string_view kFillers[] = {"不是，", "不对，", "我说错了",  "更正为",  "应该是", "嗯，",
                                         "呃，",   "那个，", "you know,", "i mean,", "sorry,", "no,"};

// The phrase must not be empty, or the search would stop advancing. Text that only comes together
// through a removal is not searched again.
std::string without(std::string_view value, std::string_view phrase) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = value.find(phrase); at != std::string_view::npos; at = value.find(phrase, from)) {
    out.append(value.substr(from, at - from));
    from = at + phrase.size();
  }
  out.append(value.substr(from));
  return out;
}

bool markers_well_formed(std::string_view value) {
  return occurrences(value, murmelin_core::kSnippetMarker) == marker_spans(value).size();
}

bool has_forbidden_control(std::string_view value) {
  for (std::size_t at = 0; at < value.size();) {
    const auto [c, length] = text::decode_at(value, at);
    at += length;
    if (c == U'\t' || c == U'\n' || c == U'\r') continue;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

bool alphanumeric(char32_t c) {
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Keeps letters and numbers and drops spacing and punctuation, so "A, b 1." becomes "Ab1" and a
// repeat is found even when its punctuation differs. Case is kept.
std::string skeleton(std::string_view value) {
  std::string out;
  for (std::size_t at = 0; at < value.size();) {
    const auto [c, length] = text::decode_at(value, at);
    if (alphanumeric(c)) out.append(value.substr(at, length));
    at += length;
  }
  return out;
}

// validate calls this with the markers of the source, which finds lost ones, and then with those
// of the output, which finds invented ones.
bool markers_preserved(std::string_view source, std::string_view output, std::string_view of) {
  for (const auto& [open, close] : marker_spans(of)) {
    const std::string_view marker = of.substr(open, close - open);
    if (occurrences(output, marker) != occurrences(source, marker)) return false;
  }
  return true;
}

std::uint64_t saturating_next(std::uint64_t value) { return value == kMaxCount ? kMaxCount : value + 1; }

std::optional<std::uint64_t> decimal(std::string_view token) {
  if (token.starts_with('+')) token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying; a number too large for 64 bits is rejected rather
    // than wrapped.
    if (value > (kMaxCount - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// A digit waits in pending until a unit multiplies it or the token ends. For "二十三", 二 waits as 2,
// 十 makes the total 20, and 三 is added at the end to give 23.
std::optional<std::uint64_t> chinese_numeral(std::string_view token) {
  constexpr std::u32string_view kDigits = U"一二三四五六七八九";
  std::uint64_t total = 0;
  std::uint64_t pending = 0;
  const auto add = [](std::uint64_t a, std::uint64_t b) { return a > kMaxCount - b ? kMaxCount : a + b; };
  for (std::size_t at = 0; at < token.size();) {
    const auto [c, length] = text::decode_at(token, at);
    at += length;
    if (c == U'〇' || c == U'零') {
      pending = 0;
    } else if (const auto digit = kDigits.find(c); digit != std::u32string_view::npos) {
      pending = digit + 1;
    } else if (c == U'十' || c == U'百') {
      const std::uint64_t unit = c == U'十' ? 10 : 100;
      // A unit without a digit before it counts once, so "十二" is 10 + 2.
      total = add(total, unit * (pending == 0 ? 1 : pending));
      pending = 0;
    } else {
      return std::nullopt;
    }
  }
  return add(total, pending);
}

std::optional<std::uint64_t> line_number(std::string_view line) {
  line = text::trim_start(line);
  if (line.starts_with("(")) line.remove_prefix(1);
  else if (line.starts_with("（")) line.remove_prefix(std::string_view("（").size());
  std::size_t end = std::string_view::npos;
  // npos is the largest size_t, so the minimum is the earliest stop found and stays npos when the
  // line has none.
  for (const std::string_view stop : {")", ".", "）", "、"}) end = std::min(end, line.find(stop));
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  const std::string_view token = line.substr(0, end);
  if (const auto value = decimal(token)) return value;
  return chinese_numeral(token);
}

}  // namespace

std::optional<std::string_view> validate(std::string_view source, std::string_view output,
                                         murmelin_core::OutputLanguage output_language) {
  const ValidationLimits& limits = kValidationLimits;
  if (!markers_well_formed(source) || !markers_well_formed(output)) return "LONG_TEXT_SNIPPET_INTEGRITY";
  if (text::is_blank(output) || has_forbidden_control(output)) return "LONG_TEXT_INCOMPLETE_OUTPUT";

  std::string essential(source);
  for (const std::string_view filler : kFillers) essential = without(essential, filler);
  const std::size_t output_chars = text::scalar_count(output);
  // With 100 essential characters, an output of 16 gives 16 * 5 + 16 = 96 and fails, while 17
  // gives 101 and passes. The slack spares very short texts.
  if (output_chars * limits.omission_factor + limits.omission_slack < text::scalar_count(essential))
    return "LONG_TEXT_GROSS_OMISSION";
  // Growth is limited only when the language is kept: a source of 10 characters allows 10 * 3 + 64
  // = 94.
  if (output_language == murmelin_core::OutputLanguage::KeepOriginal &&
      text::scalar_count(source) * limits.expansion_factor + limits.expansion_slack < output_chars)
    return "LONG_TEXT_EXCESSIVE_EXPANSION";

  const std::string source_skeleton = skeleton(source);
  // An empty skeleton must be skipped, since the empty string is found in every output.
  if (!source_skeleton.empty() && skeleton(output).find(source_skeleton + source_skeleton) != std::string::npos)
    return "LONG_TEXT_REPEATED_SOURCE";
  if (!markers_preserved(source, output, source) || !markers_preserved(source, output, output))
    return "LONG_TEXT_SNIPPET_INTEGRITY";
  return std::nullopt;
}

std::uint64_t next_list_number(std::string_view answers) {
  std::size_t end = answers.size();
  while (true) {
    // At end 0, end - 1 would wrap and rfind would search the whole text again, so answers
    // starting with a line feed would never finish.
    const std::size_t feed = end == 0 ? std::string_view::npos : answers.rfind('\n', end - 1);
    const std::size_t begin = feed == std::string_view::npos ? 0 : feed + 1;
    std::string_view line = answers.substr(begin, end - begin);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The last numbered line wins: for "1. a", "2. b", "end" the walk passes "end", reads 2 and
    // returns 3.
    if (const auto number = line_number(line)) return saturating_next(*number);
    if (feed == std::string_view::npos) return 1;
    end = feed;
  }
}

}  // namespace quorvel::long_text
