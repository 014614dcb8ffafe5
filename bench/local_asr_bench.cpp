// On-device recognition of the same 30 s of audio (tone bursts, decoded by the trained digit model) two
// ways in one run: LocalAsr::recognize_wav (readiness check from the stamp cache, the command
// channel, the blocking pool, partials, result parsing) and the sherpa-onnx functions called
// directly in the same order with the same 960-byte chunks. The overhead of ours must stay under 5%.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "src/local_asr/local_asr.hpp"
#include "src/local_asr/package.hpp"
#include "src/local_asr/sherpa_onnx.hpp"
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

std::string ours() {
  static Installed installed;
  return installed.runtime
      .spawn([&]() -> boost::asio::awaitable<std::string> { co_return co_await installed.asr.recognize_wav({}, audio()); })
      .join_blocking();
}

// The same library calls with nothing of ours around them.
std::string direct() {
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
  std::string text = json;  // the JSON itself; parsing it is part of our work
  SherpaOnnxDestroyOnlineStreamResultJson(json);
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

double seconds_per_run[2] = {0, 0};

template <std::string (*Run)(), int Slot>
void measure(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(Run());
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  seconds_per_run[Slot] = total / static_cast<double>(state.iterations());
  state.counters["audio_seconds_per_second"] = 30.0 / seconds_per_run[Slot];
}

BENCHMARK(measure<direct, 0>)->Name("BM_SherpaOnnxDirect")->Unit(benchmark::kMillisecond);
BENCHMARK(measure<ours, 1>)->Name("BM_LocalAsrRecognize")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (seconds_per_run[0] > 0 && seconds_per_run[1] > 0)
    std::printf("overhead of ours over the direct calls: %.1f%% (goal: under 5%%)\n",
                100.0 * (seconds_per_run[1] / seconds_per_run[0] - 1.0));
  return 0;
}
