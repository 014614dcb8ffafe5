/*
 * Trims the model's output once, then judges and returns that same view, so the text measured is
 * the text delivered. Emptiness, tokens and size are checked in turn, and the first failure is the
 * only reason reported. The request itself is not validated here.
 */
#include "core/output_guard.hpp"

#include <limits>

#include "base/text.hpp"

namespace murmelin_core {

std::size_t output_limit(const MobileDictationRequest& request) noexcept {
  const std::size_t length = request.transcript.size();
  // Comparing by division keeps the product from wrapping. 2000 bytes allow 8000; 1000 would allow
  // 4000, so the floor of 4096 applies.
  const std::size_t grown = length > std::numeric_limits<std::size_t>::max() / kOutputGrowthFactor
                                ? std::numeric_limits<std::size_t>::max()
                                : length * kOutputGrowthFactor;
  return std::max(kMinimumOutputLimit, grown);
}

namespace {

std::optional<FallbackReason> first_failure(const MobileDictationRequest& request, std::string_view answer) {
  // With no snippet tokens, an empty answer would pass both checks below.
  if (answer.empty()) return FallbackReason::EmptyModelOutput;
  for (const auto& token : request.snippet_tokens)
    if (occurrences(answer, token) != 1) return FallbackReason::PlaceholderIntegrity;
  if (answer.size() > output_limit(request)) return FallbackReason::OutputExpansion;
  return std::nullopt;
}

}  // namespace

MobileDictationResponse finalize_model_output(const MobileDictationRequest& request, std::string_view processing_model,
                                              std::string_view model_output) {
  const std::string_view answer = quorvel::text::trim(model_output);
  MobileDictationResponse response;
  response.processing_model = std::string(processing_model);
  if (const auto reason = first_failure(request, answer)) {
    response.final_text = request.transcript;
    response.guard_verdict = GuardVerdict::Rejected;
    response.processing_path = ProcessingPath::RawFallback;
    response.fallback_reason = reason;
  } else {
    response.final_text = std::string(answer);
  }
  return response;
}

}  // namespace murmelin_core
