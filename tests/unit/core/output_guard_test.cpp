/*
 * Checks how a model's answer is accepted or replaced by the raw transcript. Each table row pairs
 * a request and an answer with the expected fallback reason, and one loop derives the verdict,
 * path and text from it. The rows also fix the order of the tests: a blank answer first, then the
 * snippet tokens, then the length. Separate tests cover the trimming of accepted text, the length
 * limit itself and the JSON names of the enumerations.
 */
#include "core/output_guard.hpp"

#include <gtest/gtest.h>

namespace murmelin_core {
namespace {

const std::string kTokenA = "[[MU_SNIPPET_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa]]";
const std::string kTokenB = "[[MU_SNIPPET_bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb]]";

// The tokens are taken as given and not checked against the transcript, so a case can list
// whatever it needs.
MobileDictationRequest request_with(std::string transcript, std::vector<std::string> tokens = {}) {
  MobileDictationRequest request;
  request.transcript = std::move(transcript);
  request.snippet_tokens = std::move(tokens);
  return request;
}

struct GuardCase {
  const char* name;
  MobileDictationRequest request;
  std::string answer;
  // Empty when the answer is to be accepted; a value makes the loop expect a rejection with the
  // raw transcript as text.
  std::optional<FallbackReason> reason;
};

// The limit is four times the transcript's bytes, but at least 4096: 100 bytes allow 4096, 2000
// allow 8000. The answer is measured after trimming, the transcript before it, so 1500 + 1 + 1500
// bytes allow 12004. The request with two tokens is 99 bytes long, so the answer of 10047 bytes
// breaks both the length and the token rule, and the token rule must win.
std::vector<GuardCase> guard_cases() {
  const auto two = request_with("x " + kTokenA + " y " + kTokenB, {kTokenA, kTokenB});
  return {
      {"blank answer", request_with(" raw "), " \n\u3000 ", FallbackReason::EmptyModelOutput},
      {"blank answer with tokens is empty, not integrity", two, "  ", FallbackReason::EmptyModelOutput},
      {"100-byte transcript, 4096-byte answer", request_with(std::string(100, 'r')), std::string(4096, 'a'),
       std::nullopt},
      {"100-byte transcript, 4097-byte answer", request_with(std::string(100, 'r')), std::string(4097, 'a'),
       FallbackReason::OutputExpansion},
      {"2000-byte transcript, 8000-byte answer", request_with(std::string(2000, 'r')), std::string(8000, 'a'),
       std::nullopt},
      {"2000-byte transcript, 8001-byte answer", request_with(std::string(2000, 'r')), std::string(8001, 'a'),
       FallbackReason::OutputExpansion},
      {"answer whitespace does not count", request_with(std::string(100, 'r')), "  " + std::string(4096, 'a') + "\n\n",
       std::nullopt},
      {"transcript whitespace counts", request_with(std::string(1500, ' ') + "r" + std::string(1500, ' ')),
       std::string(12004, 'a'), std::nullopt},
      {"both tokens in either order", two, kTokenB + " and " + kTokenA, std::nullopt},
      {"one token missing", two, kTokenA, FallbackReason::PlaceholderIntegrity},
      {"one token doubled", two, kTokenA + kTokenB + kTokenB, FallbackReason::PlaceholderIntegrity},
      {"one token altered", two, kTokenA + " [[MU_SNIPPET_bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbB]]",
       FallbackReason::PlaceholderIntegrity},
      {"too long and a token lost names the token", two, kTokenA + std::string(10000, 'a'),
       FallbackReason::PlaceholderIntegrity},
      {"unlisted well-formed token passes", request_with("x"), "y " + kTokenA, std::nullopt},
  };
}

TEST(OutputGuard, VerdictsAndReasons) {
  for (const auto& c : guard_cases()) {
    const auto response = finalize_model_output(c.request, "model-x", c.answer);
    EXPECT_EQ(response.fallback_reason, c.reason) << c.name;
    EXPECT_EQ(response.processing_model, "model-x") << c.name;
    EXPECT_EQ(response.policy_version, "MOBILE_DICTATION_V1") << c.name;
    if (c.reason) {
      EXPECT_EQ(response.guard_verdict, GuardVerdict::Rejected) << c.name;
      EXPECT_EQ(response.processing_path, ProcessingPath::RawFallback) << c.name;
      EXPECT_EQ(response.final_text, c.request.transcript) << c.name;  // byte for byte, untrimmed
    } else {
      // The text of an accepted answer is not compared here; the trimming tests below do that.
      EXPECT_EQ(response.guard_verdict, GuardVerdict::Passed) << c.name;
      EXPECT_EQ(response.processing_path, ProcessingPath::Llm) << c.name;
    }
  }
}

TEST(OutputGuard, AcceptedAnswerIsTrimmedOnlyAtTheEnds) {
  const auto response = finalize_model_output(request_with("raw"), "m", " \u3000Line one\n\nLine two\t \n");
  EXPECT_EQ(response.final_text, "Line one\n\nLine two");
}

TEST(OutputGuard, DisabledModelPassesTheTrimmedTranscript) {
  const auto request = request_with("  spoken text \u3000");
  // The transcript itself is passed as the answer, so it goes through the same trimming as model
  // output and the ideographic space goes too.
  const auto response = finalize_model_output(request, "disabled", request.transcript);
  EXPECT_EQ(response.final_text, "spoken text");
  EXPECT_EQ(response.guard_verdict, GuardVerdict::Passed);
  EXPECT_EQ(response.processing_path, ProcessingPath::Llm);
  EXPECT_EQ(response.processing_model, "disabled");
  EXPECT_EQ(response.fallback_reason, std::nullopt);
}

TEST(OutputGuard, LimitIsAtLeast4096AndScalesWithTheTranscript) {
  // 1024 * 4 is exactly 4096, so 1025 is the first length at which the transcript sets the limit.
  EXPECT_EQ(output_limit(request_with("")), 4096u);
  EXPECT_EQ(output_limit(request_with(std::string(1024, 'a'))), 4096u);
  EXPECT_EQ(output_limit(request_with(std::string(1025, 'a'))), 4100u);
}

TEST(OutputGuard, EnumerationNames) {
  namespace json = quorvel::json;
  EXPECT_EQ(json::to_text(ProcessingPath::RawFallback), R"("RAW_FALLBACK")");
  EXPECT_EQ(json::to_text(GuardVerdict::Passed), R"("PASSED")");
  EXPECT_EQ(json::from_text<FallbackReason>(R"("UPSTREAM_UNAVAILABLE")"), FallbackReason::UpstreamUnavailable);
  // Names are matched by exact case, so lower-case text is refused with a Failure.
  EXPECT_THROW(json::from_text<ProcessingPath>(R"("llm")"), quorvel::Failure);
}

}  // namespace
}  // namespace murmelin_core
