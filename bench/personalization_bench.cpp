// Personalization of the largest transcript a request allows (49,152 bytes) with the store's limits
// of vocabulary (500 pairs) and many snippets (100), against the plain scan that tries every pair
// at every character position. The counter `speedup` is the plain scan's time divided by the
// measured one; the time of vocabulary replacement must stay flat from 50 to 500 pairs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "base/text.hpp"
#include "src/personalization/prompt.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::personalization;

constexpr std::size_t kTranscriptBytes = 49152;

// Sources that share their first letters, so that a lookup by first byte alone would not help.
std::vector<VocabularyEvidence> vocabulary(std::size_t pairs) {
  std::vector<VocabularyEvidence> out;
  for (std::size_t i = 0; i < pairs; ++i) {
    char source[32];
    std::snprintf(source, sizeof source, i % 5 == 0 ? "会议%03zu" : "work item %03zu", i);
    out.push_back({source, "Work-Item-" + std::to_string(i)});
  }
  return out;
}

std::vector<LocalEntry> snippets(std::size_t count) {
  std::vector<LocalEntry> out;
  for (std::size_t i = 0; i < count; ++i)
    out.push_back({"id", "snippet", "wsig" + std::to_string(i), "Signature number " + std::to_string(i), true, 0});
  return out;
}

std::string transcript() {
  std::string out;
  for (std::size_t i = 0; out.size() < kTranscriptBytes; ++i) {
    out += i % 7 == 0 ? "work item " + std::to_string(i % 600) : "working words with wsig" + std::to_string(i % 150);
    out += i % 3 == 0 ? "，我们开会讨论会议" + std::to_string(i % 500) + "。" : " ";
  }
  out.resize(text::floor_char_boundary(out, kTranscriptBytes));
  return out;
}

// The plain scan: every pair, longest source first, tried at every character position.
std::string plain_scan(const std::vector<VocabularyEvidence>& pairs, std::string_view text_value) {
  const auto ordered = murmelin_core::replacement_order(pairs);
  std::string out;
  std::size_t position = 0;
  while (position < text_value.size()) {
    bool replaced = false;
    for (const auto& pair : ordered) {
      if (lexical_match(text_value, position, pair.source)) {
        out += pair.preferred;
        position += pair.source.size();
        replaced = true;
        break;
      }
    }
    if (replaced) continue;
    const std::size_t length = text::decode_at(text_value, position).length;
    out.append(text_value.substr(position, length));
    position += length;
  }
  return out;
}

double plain_scan_ns = 0;

template <class Body>
void measure(benchmark::State& state, Body&& body) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) body();
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                    static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTranscriptBytes));
  if (plain_scan_ns > 0) state.counters["speedup"] = plain_scan_ns / ns;
}

void BM_PlainScanBaseline(benchmark::State& state) {
  const auto pairs = vocabulary(500);
  const std::string text_value = transcript();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(plain_scan(pairs, text_value));
  plain_scan_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                  static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTranscriptBytes));
  if (plain_scan(pairs, text_value) != vocabulary_replacements(pairs, text_value))
    state.SkipWithError("the indexed scan differs from the plain scan");
}
BENCHMARK(BM_PlainScanBaseline)->Unit(benchmark::kMillisecond);

void BM_VocabularyReplacements(benchmark::State& state) {
  const auto pairs = vocabulary(static_cast<std::size_t>(state.range(0)));
  const std::string text_value = transcript();
  measure(state, [&] { benchmark::DoNotOptimize(vocabulary_replacements(pairs, text_value)); });
}
BENCHMARK(BM_VocabularyReplacements)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_LocalReplacements(benchmark::State& state) {
  Personalization p;
  p.vocabulary = vocabulary(500);
  p.snippets = snippets(100);
  const std::string text_value = transcript();
  measure(state, [&] { benchmark::DoNotOptimize(p.local_replacements(text_value)); });
}
BENCHMARK(BM_LocalReplacements)->Unit(benchmark::kMillisecond);

void BM_PrepareAndRender(benchmark::State& state) {
  Personalization p;
  p.vocabulary = vocabulary(500);
  p.snippets = snippets(100);
  // Few enough triggers that the protected transcript still fits a request.
  std::string text_value = transcript();
  for (std::size_t at = text_value.find("wsig"); at != std::string::npos; at = text_value.find("wsig", at))
    text_value.replace(at, 4, "wsIx");
  text_value.replace(0, 5, "wsig1");
  measure(state, [&] {
    const PreparedDictation prepared = p.prepare_document(text_value, {});
    benchmark::DoNotOptimize(prepared.render());
  });
}
BENCHMARK(BM_PrepareAndRender)->Unit(benchmark::kMillisecond);

}  // namespace
