// On-device recognition of the same 30 s of audio (tone bursts, decoded by the trained digit model) three
// ways in one run: LocalAsr::recognize_wav (readiness check from the stamp cache, the feeder and the
// command channel, the blocking pool, partials, result parsing), the recogniser alone on commands
// that are all queued already (native::recognize: the library loaded on first use, the result
// parsing, the punctuation), and the sherpa-onnx functions called directly in the same order with
// the same 960-byte chunks as the baseline, interleaved. The median overhead of ours over the
// direct calls must stay under 5%; the middle way tells the recogniser's share from the channel's.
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
#include "src/local_asr/native.hpp"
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
      const auto s = static_cast<int16_t>(
          std::lround(0.3 * 32767 * std::sin(2 * std::numbers::pi * frequencies[i % 4] * n / 16000.0)));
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
  Installed()
      : asr(folder.path() / "models",
            local_asr::test_package::table_for(kPackage, kPackage.parent_path() / "tones-punct.tar.bz2")) {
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
      .runtime
      .spawn([]() -> boost::asio::awaitable<std::string> {
        co_return co_await installed().asr.recognize_wav({}, audio());
      })
      .join_blocking();
}

// The same library calls with nothing of ours around them.
std::string direct_here() {
  const auto file = [](std::string_view name) { return (installed().asr.package_dir() / name).string(); };
  const std::string encoder = file(local_asr::kEncoder), decoder = file(local_asr::kDecoder),
                    joiner = file(local_asr::kJoiner), tokens = file(local_asr::kTokens),
                    bpe = file(local_asr::kBpeVocab), punct = file(local_asr::kPunctuation);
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

// Every command of the recording queued before the recogniser asks: no feeder, no channel.
class QueuedCommands final : public local_asr::native::CommandSource {
 public:
  Poll try_receive(StreamCommand& out) override {
    const auto& pcm = audio();
    if (at_ > pcm.size()) return Poll::Closed;
    if (at_ == pcm.size()) {
      out = {StreamCommand::Finish{}};
      ++at_;
      return Poll::Received;
    }
    const std::size_t end = std::min(pcm.size(), at_ + kChunkBytes);
    out = {StreamCommand::Audio{std::vector<std::uint8_t>(pcm.begin() + static_cast<std::ptrdiff_t>(at_),
                                                          pcm.begin() + static_cast<std::ptrdiff_t>(end))}};
    at_ = end;
    return Poll::Received;
  }

 private:
  std::size_t at_ = 0;
};

class NoListener final : public local_asr::native::PartialSink {
 public:
  void send(PartialText) override {}
};

std::string recogniser_here() {
  QueuedCommands commands;
  NoListener partials;
  const std::atomic<bool> cancel{false};
  return local_asr::native::recognize(installed().asr.package_dir(), {}, commands, partials, cancel);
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
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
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
  return installed()
      .runtime
      .spawn([]() -> boost::asio::awaitable<std::string> { co_return co_await runtime::spawn_blocking(direct_here); })
      .join_blocking();
}

std::string recogniser() {
  return installed()
      .runtime
      .spawn(
          []() -> boost::asio::awaitable<std::string> { co_return co_await runtime::spawn_blocking(recogniser_here); })
      .join_blocking();
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const double at = p * static_cast<double>(values.size() - 1);
  const auto low = static_cast<std::size_t>(at);
  const std::size_t high = std::min(low + 1, values.size() - 1);
  return values[low] + (values[high] - values[low]) * (at - static_cast<double>(low));
}

// Per way: the ratios of its runs over the direct run of the same round, and its totals.
struct Way {
  const char* name;
  std::string (*work)();
  std::vector<double> wall_ratios, cpu_ratios;
  double wall = 0, kernel = 0, switches = 0, runs = 0;
};
Way ways[] = {{"direct", direct, {}, {}}, {"recogniser", recogniser, {}, {}}, {"ours", ours, {}, {}}};
constexpr std::size_t kWays = std::size(ways);

// Interleaved rounds of whole recognitions in one process: each iteration runs every way once, the
// order turning by one each round, so that load from outside and the warmth of caches fall on all
// of them alike. A way's ratio in a round is its time over the direct run's; the median of the
// rounds is the figure, the quartiles and the extremes its spread.
void BM_LocalAsrOverDirect(benchmark::State& state) {
  // The first recognition hashes the package once and loads the library; no part of the comparison.
  if (ours() != direct() || recogniser() != direct()) state.SkipWithError("the ways recognise different texts");
  std::size_t first = 0;
  for (auto _ : state) {
    Run runs[kWays];
    for (std::size_t k = 0; k < kWays; ++k) {
      const std::size_t w = (first + k) % kWays;
      runs[w] = timed(ways[w].work);
    }
    first = (first + 1) % kWays;
    for (std::size_t w = 0; w < kWays; ++w) {
      Way& way = ways[w];
      way.wall_ratios.push_back(runs[w].wall / runs[0].wall);
      way.cpu_ratios.push_back(runs[w].cpu / runs[0].cpu);
      way.wall += runs[w].wall;
      way.kernel += runs[w].kernel;
      way.switches += runs[w].switches;
      way.runs += 1;
    }
    state.SetIterationTime(runs[kWays - 1].wall);
  }
  state.counters["direct_ms"] = ways[0].wall / ways[0].runs * 1e3;
  state.counters["ours_ms"] = ways[2].wall / ways[2].runs * 1e3;
  state.counters["audio_seconds_per_second"] = 30.0 * ways[2].runs / ways[2].wall;
  state.counters["median_ratio"] = percentile(ways[2].wall_ratios, 0.5);
  state.counters["median_cpu_ratio"] = percentile(ways[2].cpu_ratios, 0.5);
}
BENCHMARK(BM_LocalAsrOverDirect)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bench::initialize(argc, argv, 10.0);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!ways[0].wall_ratios.empty()) {
    for (const Way& way : ways) {
      const auto line = [&](const char* what, const std::vector<double>& r) {
        std::printf("%-10s %s /direct over %zu rounds: median %.3f (quartiles %.3f-%.3f, range %.3f-%.3f)\n", way.name,
                    what, r.size(), percentile(r, 0.5), percentile(r, 0.25), percentile(r, 0.75), percentile(r, 0.0),
                    percentile(r, 1.0));
      };
      if (&way != &ways[0]) {
        line("wall", way.wall_ratios);
        line("cpu ", way.cpu_ratios);
      }
    }
    for (const Way& way : ways)
      std::printf("%-10s %.1f ms wall, %.0f ms kernel time and %.0f context switches per recognition\n", way.name,
                  1e3 * way.wall / way.runs, 1e3 * way.kernel / way.runs, way.switches / way.runs);
    std::printf("overhead of ours over the direct calls: %.1f%% (goal: under 5%%), of the recogniser alone %.1f%%\n",
                100.0 * (percentile(ways[2].wall_ratios, 0.5) - 1.0),
                100.0 * (percentile(ways[1].wall_ratios, 0.5) - 1.0));
  }
  return 0;
}
