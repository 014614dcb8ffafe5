// validate_request and the output guard with the evidence held at the request's limits (500 pairs of
// 256 bytes, 100 snippet tokens) while the transcript grows from 8 KiB to the largest the request
// allows (48 KiB). Both must be linear in the transcript: the program fits time = fixed + slope *
// size over the sizes and prints the slope (and the bytes per second it means), the fixed cost (the
// evidence and tokens) and the worst distance of a size from the line. Each size runs three times and
// its fastest run counts. The baseline of the same run is one plain pass over the transcript (a copy
// and a search for the snippet marker): each slope is also printed as a ratio to the pass's.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/output_guard.hpp"

namespace {

using namespace murmelin_core;

constexpr std::size_t kKiB = 1024;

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

// Nanoseconds per call by transcript size, per measured path; the last run of each size counts.
std::map<std::string, std::map<std::size_t, double>> timings;

// This thread's processor time: unlike the wall clock it does not grow when a busy machine
// preempts the benchmark, which would hide a slope this small.
double thread_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

template <class Work>
void measure(benchmark::State& state, const char* path, Work&& work) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const double start = thread_ns();
  for (auto _ : state) work();
  const double ns = thread_ns() - start;
  const double per_call = ns / static_cast<double>(state.iterations());
  auto [at, fresh] = timings[path].try_emplace(size, per_call);
  if (!fresh) at->second = std::min(at->second, per_call);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void sizes(benchmark::internal::Benchmark* b) {
  for (std::size_t kib = 8; kib <= kRequestLimits.transcript_bytes / kKiB; kib += 8)
    b->Arg(static_cast<int64_t>(kib * kKiB));
  b->Repetitions(3)->ReportAggregatesOnly(true);
}

void BM_TranscriptPass(benchmark::State& state) {
  const auto request = largest_request(static_cast<std::size_t>(state.range(0)));
  measure(state, "transcript pass", [&] {
    const std::string copy = request.transcript;
    std::size_t markers = 0;
    for (std::size_t at = copy.find(kSnippetMarker); at != std::string::npos; at = copy.find(kSnippetMarker, at + 1))
      ++markers;
    benchmark::DoNotOptimize(markers);
  });
}
BENCHMARK(BM_TranscriptPass)->Apply(sizes);

void BM_ValidateRequest(benchmark::State& state) {
  const auto request = largest_request(static_cast<std::size_t>(state.range(0)));
  measure(state, "validate_request", [&] { benchmark::DoNotOptimize(validate_request(request)); });
}
BENCHMARK(BM_ValidateRequest)->Apply(sizes);

void BM_OutputGuard(benchmark::State& state) {
  const auto request = largest_request(static_cast<std::size_t>(state.range(0)));
  const std::string answer = "  " + request.transcript + "  ";
  measure(state, "output_guard", [&] { benchmark::DoNotOptimize(finalize_model_output(request, "model", answer)); });
}
BENCHMARK(BM_OutputGuard)->Apply(sizes);

// Least squares over (size, ns): the fixed cost in ns, the slope in ns per byte, and the largest
// distance of a measured size from the line, as a share of the line there; `slope_error` is the
// standard error of the slope.
struct Fit {
  double fixed = 0, slope = 0, slope_error = 0, worst_residual = 0;
};

Fit fit(const std::map<std::size_t, double>& points) {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& [size, ns] : points) {
    const auto x = static_cast<double>(size);
    n += 1, sx += x, sy += ns, sxx += x * x, sxy += x * ns;
  }
  Fit f;
  const double denominator = n * sxx - sx * sx;
  if (n < 2 || denominator == 0) return f;
  f.slope = (n * sxy - sx * sy) / denominator;
  f.fixed = (sy - f.slope * sx) / n;
  double squares = 0;
  for (const auto& [size, ns] : points) {
    const double line = f.fixed + f.slope * static_cast<double>(size);
    f.worst_residual = std::max(f.worst_residual, std::abs(ns - line) / line);
    squares += (ns - line) * (ns - line);
  }
  if (n > 2) f.slope_error = std::sqrt(squares / (n - 2) / (sxx - sx * sx / n));
  return f;
}

void print_fits() {
  if (!timings.contains("transcript pass")) return;
  const Fit pass = fit(timings["transcript pass"]);
  for (const auto& [path, points] : timings) {
    if (points.size() < 2) continue;
    const Fit f = fit(points);
    std::printf(
        "%-16s slope %.3f +- %.3f ns/byte (%.0f MB/s of transcript), fixed %.1f us, worst distance from the line "
        "%.1f%%",
        path.c_str(), f.slope, f.slope_error, f.slope > 0 ? 1e3 / f.slope : 0.0, f.fixed / 1e3, 100 * f.worst_residual);
    if (path != "transcript pass" && pass.slope > 0)
      std::printf("; %.2fx the plain pass's slope", f.slope / pass.slope);
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_fits();
  return 0;
}
