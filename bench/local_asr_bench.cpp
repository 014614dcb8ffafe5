// On-device recognition of the same 30 s of audio (tone bursts, decoded by the trained digit model) two
// ways in one run: LocalAsr::recognize_wav (readiness check from the stamp cache, the command
// channel, the blocking pool, partials, result parsing) and the sherpa-onnx functions called
// directly in the same order with the same 960-byte chunks, as interleaved pairs. The median
// overhead of ours must stay under 5%.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "bench/bench_main.hpp"
#include "src/local_asr/local_asr.hpp"
#include "src/local_asr/package.hpp"
#include "src/local_asr/sherpa_onnx.hpp"
#include "src/runtime/blocking_pool.hpp"
#include "src/runtime/runtime.hpp"
#include "tests/support/package_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;

// The trained digit model: a real encoder, so the decoding costs what a small real model costs.
const fs::path kPackage = fs::path(QUORVEL_FIXTURES) / "local_asr" / "digits";
constexpr std::size_t kChunkBytes = 960;

std::vector<std::uint8_t> thirty_seconds_of_bursts() {
  std::vector<std::uint8_t> pcm;
  const double frequencies[] = {500, 1000, 1500, 2500};
  for (int i = 0; pcm.size() < 30 * 32000; ++i) {
    for (int n = 0; n < 3200; ++n) {
      const auto s = static_cast<int16_t>(std::lround(0.3 * 32767 * std::sin(2 * std::numbers::pi * frequencies[i % 4] * n / 16000.0)));
      pcm.push_back(static_cast<std::uint8_t>(s & 0xFF));
      pcm.push_back(static_cast<std::uint8_t>((s >> 8) & 0xFF));
    }
    pcm.insert(pcm.end(), 6400, 0);
  }
  pcm.resize(30 * 32000);
  return pcm;
}

const std::vector<std::uint8_t>& audio() {
  static const std::vector<std::uint8_t> pcm = thirty_seconds_of_bursts();
  return pcm;
}

// The tone package installed under a temporary models folder, with its own table.
struct Installed {
  Installed() : asr(folder.path() / "models", local_asr::test_package::table_for(
                                                  kPackage, kPackage.parent_path() / "tones-punct.tar.bz2")) {
    fs::create_directories(asr.models_root());
    fs::copy(kPackage, asr.package_dir());
  }
  local_asr::test_package::TempFolder folder;
  local_asr::LocalAsr asr;
  runtime::Runtime runtime;
};

Installed& installed() {
  static Installed once;
  return once;
}

std::string ours() {
  return installed()
      .runtime.spawn([]() -> boost::asio::awaitable<std::string> { co_return co_await installed().asr.recognize_wav({}, audio()); })
      .join_blocking();
}

// The same library calls with nothing of ours around them.
std::string direct_here() {
  const auto file = [](std::string_view name) { return (kPackage / name).string(); };
  const std::string encoder = file(local_model::kEncoder), decoder = file(local_model::kDecoder),
                    joiner = file(local_model::kJoiner), tokens = file(local_model::kTokens),
                    bpe = file(local_model::kBpeVocab), punct = file(local_model::kPunctuation);
  SherpaOnnxOnlineRecognizerConfig config{};
  config.feat_config = {16000, 80};
  config.model_config.transducer = {encoder.c_str(), decoder.c_str(), joiner.c_str()};
  config.model_config.tokens = tokens.c_str();
  config.model_config.num_threads = 2;
  config.model_config.provider = "cpu";
  config.model_config.modeling_unit = "cjkchar+bpe";
  config.model_config.bpe_vocab = bpe.c_str();
  config.decoding_method = "modified_beam_search";
  config.max_active_paths = 4;
  const auto* recognizer = SherpaOnnxCreateOnlineRecognizer(&config);
  const auto* stream = SherpaOnnxCreateOnlineStream(recognizer);
  const auto& pcm = audio();
  std::vector<float> samples;
  for (std::size_t at = 0; at < pcm.size(); at += kChunkBytes) {
    const std::size_t end = std::min(pcm.size(), at + kChunkBytes);
    samples.resize((end - at) / 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
      samples[i] = static_cast<int16_t>(pcm[at + 2 * i] | (pcm[at + 2 * i + 1] << 8)) / 32768.0f;
    SherpaOnnxOnlineStreamAcceptWaveform(stream, 16000, samples.data(), static_cast<int32_t>(samples.size()));
    while (SherpaOnnxIsOnlineStreamReady(recognizer, stream)) SherpaOnnxDecodeOnlineStream(recognizer, stream);
    SherpaOnnxDestroyOnlineStreamResultJson(SherpaOnnxGetOnlineStreamResultAsJson(recognizer, stream));
  }
  const std::vector<float> tail(4800, 0.0f);
  SherpaOnnxOnlineStreamAcceptWaveform(stream, 16000, tail.data(), 4800);
  SherpaOnnxOnlineStreamInputFinished(stream);
  while (SherpaOnnxIsOnlineStreamReady(recognizer, stream)) SherpaOnnxDecodeOnlineStream(recognizer, stream);
  const char* json = SherpaOnnxGetOnlineStreamResultAsJson(recognizer, stream);
  // The least a caller can do to take the text out: the library writes it first, unescaped here
  // (digit words). Punctuating the whole JSON instead, as this once did, made the baseline slower
  // than ours.
  std::string text = json;
  SherpaOnnxDestroyOnlineStreamResultJson(json);
  const std::string_view key = "\"text\": \"";
  const std::size_t from = text.find(key) + key.size();
  text = text.substr(from, text.find('"', from) - from);
  SherpaOnnxOfflinePunctuationConfig punct_config{};
  punct_config.model = {punct.c_str(), 1, 0, "cpu"};
  const auto* punctuation = SherpaOnnxCreateOfflinePunctuation(&punct_config);
  const char* punctuated = SherpaOfflinePunctuationAddPunct(punctuation, text.c_str());
  text = punctuated;
  SherpaOfflinePunctuationFreeText(punctuated);
  SherpaOnnxDestroyOfflinePunctuation(punctuation);
  SherpaOnnxDestroyOnlineStream(stream);
  SherpaOnnxDestroyOnlineRecognizer(recognizer);
  return text;
}

// Process CPU time (every thread, user and kernel): the spinning of ONNX Runtime's threads and
// the hand-offs between threads show here even when the wall clock hides them.
// Context switches (voluntary and forced, every thread) count the hand-offs between threads.
struct Usage {
  double user = 0, kernel = 0, switches = 0;
};

Usage usage_now() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {seconds(usage.ru_utime), seconds(usage.ru_stime), static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw)};
}

struct Run {
  double wall = 0, cpu = 0, kernel = 0, switches = 0;
};

Run timed(std::string (*work)()) {
  const Usage before = usage_now();
  const auto start = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(work());
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const Usage after = usage_now();
  return {wall, after.user + after.kernel - before.user - before.kernel, after.kernel - before.kernel,
          after.switches - before.switches};
}

// On the same blocking pool that ours runs on, so that both use the same kind of thread (and
// mostly the same thread, with its warm allocator arena).
std::string direct() {
  return installed().runtime
      .spawn([]() -> boost::asio::awaitable<std::string> { co_return co_await runtime::spawn_blocking(direct_here); })
      .join_blocking();
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const double at = p * static_cast<double>(values.size() - 1);
  const auto low = static_cast<std::size_t>(at);
  const std::size_t high = std::min(low + 1, values.size() - 1);
  return values[low] + (values[high] - values[low]) * (at - static_cast<double>(low));
}

std::vector<double> wall_ratios, cpu_ratios;
struct Totals {
  double kernel = 0, switches = 0, runs = 0;
} direct_totals, ours_totals;

void add(Totals& totals, const Run& run) {
  totals.kernel += run.kernel;
  totals.switches += run.switches;
  totals.runs += 1;
}

// Interleaved pairs of whole recognitions in one process: each iteration runs both, alternating
// which goes first, so that load from outside and the warmth of caches fall on both sides alike.
// The ratio of each pair is ours over direct; the median of the pairs is the figure, the quartiles
// and the extremes its spread.
void BM_LocalAsrOverDirect(benchmark::State& state) {
  // The first recognition hashes the package once; it is no part of the comparison.
  if (ours() != direct()) state.SkipWithError("the two ways recognise different texts");
  double direct_wall = 0, ours_wall = 0;
  bool direct_first = true;
  for (auto _ : state) {
    Run d, o;
    if (direct_first) {
      d = timed(direct);
      o = timed(ours);
    } else {
      o = timed(ours);
      d = timed(direct);
    }
    direct_first = !direct_first;
    direct_wall += d.wall;
    ours_wall += o.wall;
    wall_ratios.push_back(o.wall / d.wall);
    cpu_ratios.push_back(o.cpu / d.cpu);
    add(direct_totals, d);
    add(ours_totals, o);
    state.SetIterationTime(o.wall);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["direct_ms"] = direct_wall / n * 1e3;
  state.counters["ours_ms"] = ours_wall / n * 1e3;
  state.counters["audio_seconds_per_second"] = 30.0 * n / ours_wall;
  state.counters["median_ratio"] = percentile(wall_ratios, 0.5);
  state.counters["median_cpu_ratio"] = percentile(cpu_ratios, 0.5);
}
BENCHMARK(BM_LocalAsrOverDirect)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bench::initialize(argc, argv, 10.0);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!wall_ratios.empty()) {
    const auto line = [](const char* what, const std::vector<double>& r) {
      std::printf("%s ours/direct over %zu pairs: median %.3f (quartiles %.3f-%.3f, range %.3f-%.3f)\n", what,
                  r.size(), percentile(r, 0.5), percentile(r, 0.25), percentile(r, 0.75), percentile(r, 0.0),
                  percentile(r, 1.0));
    };
    line("wall", wall_ratios);
    line("cpu ", cpu_ratios);
    const auto per_run = [](const char* what, const Totals& t) {
      std::printf("%s: %.0f ms kernel time and %.0f context switches per recognition\n", what, 1e3 * t.kernel / t.runs,
                  t.switches / t.runs);
    };
    per_run("direct", direct_totals);
    per_run("ours  ", ours_totals);
    std::printf("overhead of ours over the direct calls: %.1f%% (goal: under 5%%)\n",
                100.0 * (percentile(wall_ratios, 0.5) - 1.0));
  }
  return 0;
}
