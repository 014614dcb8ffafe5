// The microphone path. BM_ConvertStereoFloat48k: 48 kHz stereo float buffers through the down-mix,
// the level meter and the resampler to 16 kHz mono chunks; `realtime_factor` is seconds of audio
// converted per second (the goal is at least 500), `ratio_to_swresample` how many times longer it
// takes than FFmpeg's resampler doing the same conversion in this run. BM_RecorderCallback: the
// whole data callback of a running recording (conversion, routing to the encrypted temporary
// recording and a live sink) for 10 ms buffers; `worst_us` is the slowest callback, `p99_us` its
// 99th percentile, `worst_share_of_buffer` the slowest callback against the 10 ms it must keep up with;
// `worst_cpu_us` is the most processor time one callback used, and `voluntary_switches` counts the
// times a callback gave up the processor (blocked), as opposed to `involuntary_switches`, when the
// system took it away (preemption on a busy machine, which inflates worst_us but is not blocking).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/audio/input_stream.hpp"
#include "src/audio/level_meter.hpp"
#include "src/audio/live_pcm_encoder.hpp"
#include "src/audio/recorder.hpp"
#include "src/platform/file_audio_host.hpp"
#include "src/platform/memory_keychain.hpp"
#include "tests/support/keychain_binding.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;

constexpr std::uint32_t kRate = 48'000;
constexpr std::size_t kFrames = 480;   // 10 ms
constexpr int kBuffersPerRun = 6'000;  // one minute
constexpr double kAudioSeconds = kBuffersPerRun * 0.01;

double g_swresample_seconds = 0;

std::vector<float> stereo_buffer(std::size_t index) {
  std::vector<float> out(kFrames * 2);
  for (std::size_t f = 0; f < kFrames; ++f) {
    const double t = static_cast<double>(index * kFrames + f) / kRate;
    out[2 * f] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * t));
    out[2 * f + 1] = static_cast<float>(0.4 * std::sin(2 * M_PI * 660 * t));
  }
  return out;
}

std::vector<std::vector<float>> stereo_buffers() {
  std::vector<std::vector<float>> out;
  for (std::size_t i = 0; i < 100; ++i) out.push_back(stereo_buffer(i));
  return out;
}

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

rusage thread_usage() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage;
}

double seconds_since(std::chrono::steady_clock::time_point begin) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

// Baseline: libswresample converting the same buffers to 16 kHz mono 16-bit.
void BM_SwresampleStereoFloat48k(benchmark::State& state) {
  const auto buffers = stereo_buffers();
  SwrContext* swr = nullptr;
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  if (swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_S16, 16'000, &stereo, AV_SAMPLE_FMT_FLT, kRate, 0, nullptr) < 0 ||
      swr_init(swr) < 0)
    throw std::runtime_error("swresample");
  std::vector<std::int16_t> out(kFrames);
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int b = 0; b < kBuffersPerRun; ++b) {
      const auto* in =
          reinterpret_cast<const std::uint8_t*>(buffers[static_cast<std::size_t>(b) % buffers.size()].data());
      auto* dst = reinterpret_cast<std::uint8_t*>(out.data());
      benchmark::DoNotOptimize(swr_convert(swr, &dst, static_cast<int>(out.size()), &in, static_cast<int>(kFrames)));
    }
  }
  swr_free(&swr);
  g_swresample_seconds = seconds_since(begin) / static_cast<double>(state.iterations());
  state.counters["realtime_factor"] = kAudioSeconds / g_swresample_seconds;
}
BENCHMARK(BM_SwresampleStereoFloat48k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConvertStereoFloat48k(benchmark::State& state) {
  const auto buffers = stereo_buffers();
  audio::LivePcmEncoder encoder(kRate);
  audio::LevelMeter meter(kRate);
  audio::LevelCell level;
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int b = 0; b < kBuffersPerRun; ++b) {
      const auto& buffer = buffers[static_cast<std::size_t>(b) % buffers.size()];
      const auto mono =
          audio::downmix(platform::SampleFormat::F32, 2,
                         std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()), buffer.size() * 4));
      for (const float x : mono) meter.add(x, level);
      benchmark::DoNotOptimize(encoder.push(mono));
    }
  }
  const double seconds = seconds_since(begin) / static_cast<double>(state.iterations());
  state.counters["realtime_factor"] = kAudioSeconds / seconds;
  if (g_swresample_seconds > 0) state.counters["ratio_to_swresample"] = seconds / g_swresample_seconds;
}
BENCHMARK(BM_ConvertStereoFloat48k)->Unit(benchmark::kMillisecond)->UseRealTime();

// The application folders in a temporary home of the benchmark's own.
class BenchHome {
 public:
  platform::AppDirs dirs() const {
    const fs::path& home = home_.path();
    return {home / "data", home / "cache", home / "logs", home / "autostart"};
  }

 private:
  quorvel::testing::TempDir home_;
};

void BM_RecorderCallback(benchmark::State& state) {
  const BenchHome home;
  quorvel::testing::bind_keychain(std::make_shared<platform::MemoryKeychain>());
  CredentialCache credentials;
  auto host = std::make_shared<platform::FileAudioHost>();
  host->add(platform::FileInput{
      .key = "mic", .uid = "mic", .name = "Mic", .config = {kRate, 2, platform::SampleFormat::F32}, .manual = true});
  host->set_default("mic");
  const auto buffers = stereo_buffers();
  std::vector<double> durations;
  durations.reserve(static_cast<std::size_t>(kBuffersPerRun) * 64);
  std::size_t live_bytes = 0;
  double worst_cpu = 0;
  long voluntary = 0;
  long involuntary = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto [sender, receiver] = runtime::unbounded_channel<audio::RecorderEvent>();
    protected_audio::WriterLimits limits;
    limits.queue_chunks = kBuffersPerRun;  // the benchmark delivers far faster than real time
    auto recorder = audio::Recorder::start_with_limit(
        audio::RecorderEnvironment{host, home.dirs(), &credentials, limits}, std::nullopt,
        [&live_bytes](audio::Chunk chunk) { live_bytes += chunk.size(); }, std::move(sender),
        audio::kDictationByteLimit);
    state.ResumeTiming();
    for (int b = 0; b < kBuffersPerRun; ++b) {
      const auto& buffer = buffers[static_cast<std::size_t>(b) % buffers.size()];
      const rusage usage_before = thread_usage();
      const double cpu_before = thread_cpu_seconds();
      const auto begin = std::chrono::steady_clock::now();
      host->deliver("mic", std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()), buffer.size() * 4));
      const double wall = seconds_since(begin);
      worst_cpu = std::max(worst_cpu, thread_cpu_seconds() - cpu_before);
      const rusage usage_after = thread_usage();
      durations.push_back(wall);
      voluntary += usage_after.ru_nvcsw - usage_before.ru_nvcsw;
      involuntary += usage_after.ru_nivcsw - usage_before.ru_nivcsw;
    }
    state.PauseTiming();
    if (receiver.try_receive()) state.SkipWithError("the recording ended early");
    benchmark::DoNotOptimize(recorder->stop());
    state.ResumeTiming();
  }
  quorvel::testing::bind_keychain(nullptr);
  std::sort(durations.begin(), durations.end());
  if (durations.empty()) return;
  state.counters["worst_us"] = durations.back() * 1e6;
  state.counters["p99_us"] = durations[durations.size() * 99 / 100] * 1e6;
  state.counters["median_us"] = durations[durations.size() / 2] * 1e6;
  state.counters["worst_share_of_buffer"] = durations.back() / 0.01;
  state.counters["worst_cpu_us"] = worst_cpu * 1e6;
  state.counters["voluntary_switches"] = static_cast<double>(voluntary);
  state.counters["involuntary_switches"] = static_cast<double>(involuntary);
  benchmark::DoNotOptimize(live_bytes);
}
BENCHMARK(BM_RecorderCallback)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
