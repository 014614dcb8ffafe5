/*
 * Cuts a transcript into consecutive units that each fit the limits of the model and the service.
 * For each start, the planner tries the whole remainder, then searches for the longest prefix that
 * fits and moves the cut back to a natural break outside any snippet marker. Building a unit is
 * also the test of its size: the code LONG_TEXT_BOUNDARY_TOO_LARGE means "try a shorter one",
 * while other failures end the planning. The planner does not run check_limits itself.
 */
#include "src/long_text/plan.hpp"

#include <algorithm>
#include <limits>

#include "base/failure.hpp"
#include "base/text.hpp"
#include "src/settings/selection.hpp"

namespace quorvel::long_text {

std::string_view long_text_rules_resource();  // generated from resources/long_text_rules.txt

namespace {

using murmelin_core::MobileDictationRequest;
using personalization::PreparedDictation;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::string_view kKnownModels[] = {"qwen3.7-flash", "qwen3.8-flash"};
constexpr std::string_view kNeighborsKey = "\nREAD_ONLY_NEIGHBORS=";
constexpr std::uint64_t kPlainTokens = 110;  // per 100 units
constexpr std::uint64_t kTranslatedTokens = 150;
constexpr std::uint64_t kAnswerAllowance = 256;
constexpr std::uint64_t kTimeReserveSeconds = 10;
constexpr std::size_t kFloorTenths = 7;

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  // An overflow becomes the largest value, so it fails the later limit comparisons instead of
  // wrapping to a small number that passes.
  return __builtin_mul_overflow(a, b, &out) ? kMax : out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

[[noreturn]] void too_large(std::string_view why) { throw Failure("LONG_TEXT_BOUNDARY_TOO_LARGE", why); }

bool is_cjk_ideograph(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

bool is_sentence_end(char32_t c) {
  return c == U'.' || c == U'!' || c == U'?' || c == U'。' || c == U'？' || c == U'！';
}

bool is_clause_break(char32_t c) {
  return c == U',' || c == U';' || c == U'，' || c == U'；' || text::is_white_space(c);
}

// The last `count` characters of `text` before `offset`.
std::string_view chars_before(std::string_view text_value, std::size_t offset, std::size_t count) {
  std::size_t from = offset;
  for (std::size_t taken = 0; taken < count && from > 0; ++taken) {
    // Steps back one byte and then on to the start of that character, so `count` means characters
    // and no UTF-8 sequence is split.
    --from;
    while (from > 0 && !text::is_char_boundary(text_value, from)) --from;
  }
  return text_value.substr(from, offset - from);
}

std::string_view chars_after(std::string_view text_value, std::size_t offset, std::size_t count) {
  std::size_t to = offset;
  for (std::size_t taken = 0; taken < count && to < text_value.size(); ++taken)
    to += text::decode_at(text_value, to).length;
  return text_value.substr(offset, to - offset);
}

// The offset right after the last character in [floor, max) that `qualifies`, if any.
template <class Predicate>
std::optional<std::size_t> last_break(std::string_view text_value, std::size_t floor, std::size_t max,
                                      Predicate qualifies) {
  // `end` stays on a character boundary throughout, which requires `max` to be one too.
  std::size_t end = max;
  while (end > floor) {
    std::size_t at = end - 1;
    while (at > 0 && !text::is_char_boundary(text_value, at)) --at;
    if (at < floor) break;
    if (qualifies(text::decode_at(text_value, at).scalar)) return end;
    end = at;
  }
  return std::nullopt;
}

std::size_t choose_boundary(std::string_view transcript, std::size_t start, std::size_t max) {
  // Only the last three tenths of the range are searched, so an early break cannot make a
  // needlessly short unit: start 100 and max 1100 give a floor of 800.
  const std::size_t floor = start + kFloorTenths * (max - start) / 10;
  // A line break anywhere in that range wins over a later sentence end, and a sentence end over a
  // later comma or space.
  if (auto at = last_break(transcript, floor, max, [](char32_t c) { return c == U'\n'; })) return *at;
  if (auto at = last_break(transcript, floor, max, is_sentence_end)) return *at;
  if (auto at = last_break(transcript, floor, max, is_clause_break)) return *at;
  return max;
}

}  // namespace

std::string_view rules_text() { return long_text_rules_resource(); }

bool known(const settings::DictationSettings& settings) {
  // With a text provider selected, the model name alone does not make the model known.
  if (settings::text_provider(settings)) return false;
  return std::find(std::begin(kKnownModels), std::end(kKnownModels), settings.text_model) != std::end(kKnownModels);
}

const ModelBudget& budget_of(const settings::DictationSettings& settings) {
  return known(settings) ? kKnownBudget : kOtherBudget;
}

std::uint64_t output_estimate(std::string_view value, bool count, bool translating) {
  // Without `count`, every byte is one unit.
  std::uint64_t units = value.size();
  if (count) {
    units = 0;
    std::size_t run = 0;
    for (std::size_t at = 0; at < value.size();) {
      const auto [c, length] = text::decode_at(value, at);
      at += length;
      if (c < 0x80 && text::is_ascii_alphanumeric(static_cast<char>(c))) {
        ++run;
        continue;
      }
      // A run of ASCII letters and digits costs one unit per three characters, rounded up. "hello
      // 世界" gives 2 for the word, 0 for the space and 2 for each ideograph, 6 in all;
      // untranslated, 6 * 110 / 100 rounds up to 7, and the allowance makes it 263.
      units += (run + 2) / 3;
      run = 0;
      if (is_cjk_ideograph(c)) units += 2;
      else if (!text::is_white_space(c)) units += length;
    }
    // A run that reaches the end of the text has no following character to close it.
    units += (run + 2) / 3;
  }
  const std::uint64_t scaled = saturating_mul(units, translating ? kTranslatedTokens : kPlainTokens);
  return saturating_add(scaled / 100 + (scaled % 100 != 0 ? 1 : 0), kAnswerAllowance);
}

std::vector<Span> marker_spans(std::string_view value) {
  std::vector<Span> spans;
  std::size_t from = 0;
  while (true) {
    const std::size_t open = value.find(murmelin_core::kSnippetMarker, from);
    if (open == std::string_view::npos) break;
    const std::size_t close = value.find("]]", open);
    // A marker that is never closed yields no span, so a cut may fall inside it.
    if (close == std::string_view::npos) break;
    // The span includes the closing brackets: a marker opening at 10 with "]]" at 20 gives 10 to
    // 22.
    spans.emplace_back(open, close + 2);
    from = close + 2;
  }
  return spans;
}

MobileDictationRequest request(const PreparedDictation& prepared, std::size_t start, std::size_t end) {
  MobileDictationRequest slice = prepared.request;
  slice.transcript = prepared.request.transcript.substr(start, end - start);
  // Only tokens that occur in the slice are kept, so the prompt for a unit names none from the
  // rest of the transcript.
  slice.snippet_tokens.clear();
  for (const auto& token : prepared.request.snippet_tokens)
    if (slice.transcript.find(token) != std::string::npos) slice.snippet_tokens.push_back(token);
  return slice;
}

LongTextUnit candidate(const PreparedDictation& prepared, const settings::DictationSettings& settings,
                       const reference_context::Captured& captured, const LongTextLimits& limits, std::size_t start,
                       std::size_t end) {
  const std::string& transcript = prepared.request.transcript;
  const MobileDictationRequest slice = request(prepared, start, end);
  personalization::RenderedMobilePrompt rendered;
  try {
    rendered = prepared.render(slice);
  } catch (const Failure&) { rethrow_as("LONG_TEXT_BOUNDARY_TOO_LARGE"); }

  LongTextUnit unit;
  unit.start = start;
  unit.end = end;
  unit.timeout_seconds = limits.max_timeout_seconds;
  unit.system = std::move(rendered.system);
  unit.system += rules_text();
  unit.system += kListNumberKey;
  unit.system += '1';

  // The neighbors come from the whole transcript just outside the unit, so "before" is empty for
  // the first unit and "after" for the last.
  const json::Ordered neighbors{{"after", chars_after(transcript, end, kPlanLimits.neighbor_chars)},
                                {"before", chars_before(transcript, start, kPlanLimits.neighbor_chars)}};
  std::string user = std::move(rendered.user);
  user += kNeighborsKey;
  user += json::write(neighbors);
  user += '\n';
  // The system text is complete by now, so the size passed on is its final one.
  unit.text = captured.append(user, unit.system.size());

  const ModelBudget& budget = budget_of(settings);
  const bool translating = slice.output_language != murmelin_core::OutputLanguage::KeepOriginal;
  unit.max_tokens = output_estimate(slice.transcript, known(settings), translating);
  // Ten seconds of the timeout are not counted as answer time: 90 leaves 80. A timeout of 10 or
  // less leaves none, and then no unit fits, because the estimate is at least 256.
  const std::uint64_t seconds =
      limits.max_timeout_seconds > kTimeReserveSeconds ? limits.max_timeout_seconds - kTimeReserveSeconds : 0;
  const std::uint64_t answer_budget = std::min(saturating_mul(budget.tokens_per_second, seconds),
                                               std::min(budget.answer_tokens, limits.max_output_tokens));
  if (unit.max_tokens > answer_budget) too_large("the answer estimate exceeds the model's budget");

  // The serialized body is measured, since JSON escaping can make it longer than the texts it
  // carries.
  const std::size_t body_bytes = json::write(service_body(settings.text_model, unit)).size();
  if (saturating_add(body_bytes, kPlanLimits.payload_reserve_bytes) > limits.max_payload_bytes)
    too_large("the request body exceeds the payload limit");
  // Each prompt byte is counted like a token here, next to the estimated answer.
  if (saturating_add(unit.max_tokens, unit.system.size() + unit.text.size()) > budget.prompt_and_answer)
    too_large("prompt and answer exceed the model's context");
  return unit;
}

LongTextLimits provider_limits(std::uint64_t timeout_seconds) {
  if (timeout_seconds < kPlanLimits.min_timeout_seconds)
    throw Failure("LONG_TEXT_INVALID_CAPACITY", "the provider's timeout is too short");
  // The caller's timeout is capped: 300 becomes 90, while 60 would stay 60.
  return {61'440, 8'192, std::min<std::uint64_t>(timeout_seconds, 90)};
}

void check_limits(const LongTextLimits& limits) {
  if (limits.max_output_tokens < kPlanLimits.min_output_tokens ||
      limits.max_timeout_seconds < kPlanLimits.min_timeout_seconds)
    throw Failure("LONG_TEXT_INVALID_CAPACITY");
}

std::vector<LongTextUnit> plan(const PreparedDictation& prepared, const settings::DictationSettings& settings,
                               const reference_context::Captured& captured, const LongTextLimits& limits) {
  const std::string& transcript = prepared.request.transcript;
  if (transcript.size() > kPlanLimits.transcript_bytes || text::is_blank(transcript))
    throw Failure("LONG_TEXT_CAPACITY_EXCEEDED");

  std::vector<std::size_t> boundaries;  // the end of every character
  for (std::size_t at = 0; at < transcript.size();) {
    at += text::decode_at(transcript, at).length;
    boundaries.push_back(at);
  }
  const std::vector<Span> markers = marker_spans(transcript);
  const auto fits = [&](std::size_t start, std::size_t end) {
    try {
      // The unit is built only to see whether it throws; the result is dropped.
      candidate(prepared, settings, captured, limits, start, end);
      return true;
    } catch (const Failure& failure) {
      if (failure.code() != "LONG_TEXT_BOUNDARY_TOO_LARGE") throw;
      return false;
    }
  };

  std::vector<LongTextUnit> units;
  std::size_t start = 0;
  while (start < transcript.size()) {
    try {
      // Trying the remainder first turns a short transcript into a single unit and keeps the last
      // one from being cut at a break.
      units.push_back(candidate(prepared, settings, captured, limits, start, transcript.size()));
      break;
    } catch (const Failure& failure) {
      if (failure.code() != "LONG_TEXT_BOUNDARY_TOO_LARGE") throw;
    }

    // The first character end after `start`, so index k stands for a unit of k + 1 characters.
    const auto first = std::upper_bound(boundaries.begin(), boundaries.end(), start);
    std::size_t low = 0;
    std::size_t high = static_cast<std::size_t>(boundaries.end() - first);
    // Assumes that when one length does not fit, longer ones do not either. `low` ends as the
    // number of characters that fit: if 3 fit and 4 do not, it is 3 and the end is first[2].
    while (low < high) {
      const std::size_t mid = low + (high - low) / 2;
      if (fits(start, first[static_cast<std::ptrdiff_t>(mid)])) low = mid + 1;
      else high = mid;
    }
    if (low == 0) too_large("no unit from this start fits");
    const std::size_t max = first[static_cast<std::ptrdiff_t>(low - 1)];

    std::size_t boundary = choose_boundary(transcript, start, max);
    for (const auto& [open, close] : markers) {
      // A cut inside a marker moves back to its start: marker 40 to 60 and cut 50 give 40. A cut
      // exactly at either edge stays, and since spans do not overlap, one match is enough.
      if (open < boundary && boundary < close) {
        boundary = open;
        break;
      }
    }
    // A marker that begins at `start` and is longer than the fitting range pulls the cut back to
    // `start`; going on would repeat the same step forever.
    if (boundary <= start) too_large("the boundary does not advance");
    // Built again because the search kept no units, and both the text and its neighbors depend on
    // the final cut.
    LongTextUnit unit = candidate(prepared, settings, captured, limits, start, boundary);
    // Only cut units are counted against this limit; the remainder added above is not, so the
    // result can hold one more.
    if (units.size() >= kPlanLimits.max_cut_units) throw Failure("LONG_TEXT_CAPACITY_EXCEEDED", "too many units");
    units.push_back(std::move(unit));
    start = boundary;
  }

  // The units must join without gap or overlap from the first byte to the last, or text would be
  // lost or processed twice.
  std::size_t covered = 0;
  for (const auto& unit : units) {
    if (unit.start != covered || unit.end <= unit.start) throw Failure("LONG_TEXT_SOURCE_COVERAGE");
    covered = unit.end;
  }
  if (covered != transcript.size()) throw Failure("LONG_TEXT_SOURCE_COVERAGE");
  return units;
}

}  // namespace quorvel::long_text
