// The planning half of long-text processing: the model classes, the answer estimate, the snippet
// marker spans, the prompt of one unit (`candidate`) and the plan that cuts a prepared transcript
// into units that fit the text model's limits, cut at line feeds, sentence ends or spaces.
// Pure functions; any thread. Failures throw quorvel::Failure with a LONG_TEXT_* code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/request.hpp"
#include "src/long_text/unit.hpp"
#include "src/personalization/prompt.hpp"
#include "src/reference_context/reference_context.hpp"
#include "src/settings/document.hpp"

namespace quorvel::long_text {

struct PlanLimits {
  std::size_t transcript_bytes = 1'048'576;
  std::size_t max_cut_units = 512;  // units ended by a chosen boundary; the final unit comes on top
  std::size_t neighbor_chars = 256;
  std::uint64_t payload_reserve_bytes = 512;
  std::uint64_t min_output_tokens = 256;
  std::uint64_t min_timeout_seconds = 15;
};
inline constexpr PlanLimits kPlanLimits{};

// Budgets by model class: a known model of the service, or any other model.
struct ModelBudget {
  std::uint64_t tokens_per_second;
  std::uint64_t answer_tokens;
  std::uint64_t prompt_and_answer;
};
inline constexpr ModelBudget kKnownBudget{100, 8'192, 991'808};
inline constexpr ModelBudget kOtherBudget{40, 2'048, 28'672};

// The fixed rules appended to the system prompt of every unit, and the list-number line after it.
std::string_view rules_text();
inline constexpr std::string_view kListNumberKey = "\nNEXT_INTRODUCED_LIST_NUMBER=";

// True exactly for the service's text models "qwen3.7-flash" and "qwen3.8-flash".
bool known(const settings::DictationSettings& settings);
const ModelBudget& budget_of(const settings::DictationSettings& settings);

std::uint64_t output_estimate(std::string_view text, bool count, bool translating);

using Span = std::pair<std::size_t, std::size_t>;
std::vector<Span> marker_spans(std::string_view text);

// The request of the transcript bytes [start, end): the slice, with only the snippet tokens it holds.
murmelin_core::MobileDictationRequest request(const personalization::PreparedDictation& prepared, std::size_t start,
                                              std::size_t end);

// The unit of [start, end), or "LONG_TEXT_BOUNDARY_TOO_LARGE" when it does not fit.
LongTextUnit candidate(const personalization::PreparedDictation& prepared, const settings::DictationSettings& settings,
                       const reference_context::Captured& captured, const LongTextLimits& limits, std::size_t start,
                       std::size_t end);

// The limits of a provider with `timeout_seconds`; "LONG_TEXT_INVALID_CAPACITY" below 15 s.
LongTextLimits provider_limits(std::uint64_t timeout_seconds);
// "LONG_TEXT_INVALID_CAPACITY" for an output limit below 256 or a time limit below 15 s.
void check_limits(const LongTextLimits& limits);

// The units covering the prepared transcript exactly once, in order.
std::vector<LongTextUnit> plan(const personalization::PreparedDictation& prepared,
                               const settings::DictationSettings& settings, const reference_context::Captured& captured,
                               const LongTextLimits& limits);

}  // namespace quorvel::long_text
