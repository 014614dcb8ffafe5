// The request validation and the model-output guard on requests and answers built from any bytes.
// A request that validates has only well-formed, distinct snippet tokens, each once in its
// transcript; the guard either passes the trimmed answer (non-empty, every token exactly once,
// within the output limit) or falls back to the transcript with a reason, and always passes the
// transcript of a valid request; the replacement order is a stable sort by source length.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "base/text.hpp"
#include "core/output_guard.hpp"
#include "core/request.hpp"
#include "fuzz/contract.hpp"

using namespace quorvel;
using namespace murmelin_core;

namespace {

// A well-formed token most of the time, so that the checks behind the syntax are reached.
std::string token_from(FuzzedDataProvider& input) {
  // One draw in eight gives up to 50 arbitrary bytes, a range that spans the valid length of 47
  // and includes the empty token. Exhausted input also lands here, since the provider then returns
  // the lower bound, 0.
  if (input.ConsumeIntegralInRange(0, 7) == 0) return input.ConsumeRandomLengthString(50);
  std::string token(kSnippetMarker);
  constexpr std::string_view kHex = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) token += kHex[input.ConsumeIntegralInRange<std::size_t>(0, 15)];
  return token + "]]";
}

// Text pieces with some of the tokens placed between them.
std::string text_from(FuzzedDataProvider& input, const std::vector<std::string>& tokens) {
  // Nothing forces a token to appear exactly once: it may be left out or placed several times, so
  // both the accepting and the refusing side of the count checks can be reached.
  std::string text;
  const int pieces = input.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < pieces; ++i) {
    text += input.ConsumeRandomLengthString(64);
    // The emptiness test must come first: with no tokens, size() - 1 would wrap round and the
    // index would fall outside the vector.
    if (!tokens.empty() && input.ConsumeBool())
      text += tokens[input.ConsumeIntegralInRange<std::size_t>(0, tokens.size() - 1)];
  }
  return text;
}

// Relies on enumerators numbered from 0 without gaps and on one name for each. Three names give 0
// to 2; an enumerator without a name would not be drawn.
template <class E>
E enum_from(FuzzedDataProvider& input) {
  return static_cast<E>(input.ConsumeIntegralInRange<std::size_t>(0, json::EnumNames<E>::names.size() - 1));
}

}  // namespace

// Invalid requests go on to the guard and the ordering too, because those contracts do not depend
// on validation. The order of the draws gives the input bytes their meaning, so moving one changes
// what a saved input builds.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  MobileDictationRequest request;
  // Validation tests the version first, so it stays at its default in most draws to let the later
  // checks run.
  if (input.ConsumeIntegralInRange(0, 15) == 0) request.version = input.ConsumeIntegral<std::uint16_t>();
  const int token_count = input.ConsumeIntegralInRange(0, 5);
  for (int i = 0; i < token_count; ++i) request.snippet_tokens.push_back(token_from(input));
  // Two independent draws of 32 digits hardly ever agree, so a copy of the first token is what
  // brings the duplicate check into play.
  if (!request.snippet_tokens.empty() && input.ConsumeIntegralInRange(0, 7) == 0)
    request.snippet_tokens.push_back(request.snippet_tokens.front());
  const int pairs = input.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < pairs; ++i)
    request.evidence.push_back({input.ConsumeRandomLengthString(40), input.ConsumeRandomLengthString(40)});
  if (input.ConsumeIntegralInRange(0, 7) == 0) request.client_tag = input.ConsumeRandomLengthString(80);
  request.style = {enum_from<StyleCategory>(input), enum_from<StyleVariant>(input)};
  request.recognition_language = enum_from<DictationLanguage>(input);
  request.output_language = enum_from<OutputLanguage>(input);
  request.cleanup_level = enum_from<CleanupLevel>(input);
  // Drawn after the token list is complete, so that the text can contain any of its tokens.
  request.transcript = text_from(input, request.snippet_tokens);
  const std::string model = input.ConsumeRandomLengthString(32);
  const std::string answer = text_from(input, request.snippet_tokens);

  const std::optional<RequestError> error = validate_request(request);
  if (!error) {
    fuzz::require(request.version == kRequestVersion, "a valid request has the current version");
    fuzz::require(!text::trim(request.transcript).empty(), "a valid request has a transcript");
    for (const auto& token : request.snippet_tokens) {
      fuzz::require(valid_snippet_token(token), "a valid request's tokens are well formed", token);
      fuzz::require(occurrences(request.transcript, token) == 1, "a valid request's tokens occur once", token);
      fuzz::require(std::count(request.snippet_tokens.begin(), request.snippet_tokens.end(), token) == 1,
                    "a valid request's tokens are distinct", token);
    }
  }

  // The limit is never below the transcript's own size, even for an invalid request, since it is
  // four times that size or the largest value.
  const std::size_t limit = output_limit(request);
  fuzz::require(limit >= kMinimumOutputLimit && limit >= request.transcript.size(), "the output limit");

  // The second output views the request's own storage, which the pointer comparison at the end of
  // the loop uses to recognise it.
  for (const std::string_view output : {std::string_view(answer), std::string_view(request.transcript)}) {
    const MobileDictationResponse response = finalize_model_output(request, model, output);
    fuzz::require(response.policy_version == kPolicyVersion && response.processing_model == model,
                  "the response names its policy and model");
    const bool passed = response.guard_verdict == GuardVerdict::Passed;
    fuzz::require(passed == !response.fallback_reason, "a reason exactly when rejected");
    fuzz::require(passed == (response.processing_path == ProcessingPath::Llm), "the path follows the verdict");
    if (passed) {
      fuzz::require(response.final_text == text::trim(output), "a passed answer is the trimmed answer");
      fuzz::require(!response.final_text.empty() && response.final_text.size() <= limit,
                    "a passed answer is within bounds");
      for (const auto& token : request.snippet_tokens)
        fuzz::require(occurrences(response.final_text, token) == 1, "a passed answer keeps every token once", token);
    } else {
      fuzz::require(response.final_text == request.transcript, "a rejected answer falls back to the transcript");
    }
    // Trimming cannot cut a valid token, which begins with "[[" and ends with "]]", so the count
    // of one found by validation still holds. The trimmed text is also non-empty and no longer
    // than the limit.
    if (!error && output.data() == request.transcript.data())
      fuzz::require(passed, "the transcript of a valid request passes the guard");
  }

  // The pairs are passed by value, so request.evidence keeps its generated order for the
  // comparisons below.
  const auto ordered = replacement_order(request.evidence);
  fuzz::require(ordered.size() == request.evidence.size(), "the replacement order keeps every pair");
  // Equal neighbours are accepted: lengths 5, 3, 3, 0 pass in either order of the two 3s.
  fuzz::require(std::is_sorted(ordered.begin(), ordered.end(),
                               [](const auto& a, const auto& b) { return a.source.size() > b.source.size(); }),
                "the longest source comes first");
  // Catches what the check above cannot: two different pairs with sources of equal length that
  // changed places.
  auto expected = request.evidence;
  std::stable_sort(expected.begin(), expected.end(),
                   [](const auto& a, const auto& b) { return a.source.size() > b.source.size(); });
  fuzz::require(ordered == expected, "pairs of equal length keep their order");
  return 0;
}
