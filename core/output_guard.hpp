// The check of a text model's answer against its request: accept the trimmed answer, or fall back
// to the request's transcript with the reason. Pure; never fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/request.hpp"

namespace murmelin_core {

enum class ProcessingPath { Direct, Llm, RawFallback };
enum class GuardVerdict { Passed, Rejected };
enum class FallbackReason { EmptyModelOutput, PlaceholderIntegrity, OutputExpansion, UpstreamUnavailable };

inline constexpr std::string_view kPolicyVersion = "MOBILE_DICTATION_V1";
inline constexpr std::size_t kMinimumOutputLimit = 4096;
inline constexpr std::size_t kOutputGrowthFactor = 4;

struct MobileDictationResponse {
  std::string final_text;
  std::string processing_model;
  std::string policy_version{kPolicyVersion};
  GuardVerdict guard_verdict = GuardVerdict::Passed;
  ProcessingPath processing_path = ProcessingPath::Llm;
  std::optional<FallbackReason> fallback_reason;
};

// The larger of 4096 bytes and four times the untrimmed transcript, saturating.
std::size_t output_limit(const MobileDictationRequest& request) noexcept;

MobileDictationResponse finalize_model_output(const MobileDictationRequest& request, std::string_view processing_model,
                                              std::string_view model_output);

}  // namespace murmelin_core

namespace quorvel::json {

template <>
struct EnumNames<murmelin_core::ProcessingPath> {
  static constexpr std::array<std::string_view, 3> names{"DIRECT", "LLM", "RAW_FALLBACK"};
};
template <>
struct EnumNames<murmelin_core::GuardVerdict> {
  static constexpr std::array<std::string_view, 2> names{"PASSED", "REJECTED"};
};
template <>
struct EnumNames<murmelin_core::FallbackReason> {
  static constexpr std::array<std::string_view, 4> names{"EMPTY_MODEL_OUTPUT", "PLACEHOLDER_INTEGRITY",
                                                         "OUTPUT_EXPANSION", "UPSTREAM_UNAVAILABLE"};
};

}  // namespace quorvel::json
