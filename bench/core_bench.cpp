// validate_request and the output guard on the largest inputs the request allows: a 49,152-byte
// transcript holding 100 snippet tokens, with 500 evidence pairs. Both must stay linear in the
// transcript: the bytes per second printed for the half-size and the full-size transcript should match.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "core/output_guard.hpp"

namespace {

using namespace murmelin_core;

MobileDictationRequest largest_request(std::size_t transcript_bytes) {
  MobileDictationRequest request;
  const std::size_t tokens = kRequestLimits.snippet_tokens;
  for (std::size_t i = 0; i < tokens; ++i) {
    char digits[33];
    std::snprintf(digits, sizeof digits, "%032zx", i);
    request.snippet_tokens.push_back(std::string(kSnippetMarker) + digits + "]]");
  }
  const std::size_t filler = (transcript_bytes - tokens * kSnippetTokenBytes) / (tokens + 1);
  for (const auto& token : request.snippet_tokens) request.transcript += std::string(filler, 'w') + token;
  request.transcript.resize(transcript_bytes, 'w');
  for (std::size_t i = 0; i < kRequestLimits.evidence_pairs; ++i)
    request.evidence.push_back({std::string(kRequestLimits.evidence_side_bytes, 's'), "preferred"});
  return request;
}

void BM_ValidateRequest(benchmark::State& state) {
  const auto request = largest_request(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(validate_request(request));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ValidateRequest)->Arg(24576)->Arg(49152);

void BM_OutputGuard(benchmark::State& state) {
  const auto request = largest_request(static_cast<std::size_t>(state.range(0)));
  const std::string answer = "  " + request.transcript + "  ";
  for (auto _ : state) benchmark::DoNotOptimize(finalize_model_output(request, "model", answer));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OutputGuard)->Arg(24576)->Arg(49152);

}  // namespace
