// The protected recording writer against real time and against plain unsealed writes of the same
// chunks. `realtime_factor` is seconds of audio written per second of wall time (the recorder needs 1;
// the writer must reach at least 100); `ratio_to_plain` is how many times longer the writer takes than
// the plain baseline of this run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/recordings/protected_audio.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvel::protected_audio;

constexpr std::size_t kChunkBytes = 3200;  // 100 ms of 16 kHz mono 16-bit audio
constexpr int kChunks = 600;               // one minute
constexpr double kAudioSeconds = kChunks * 0.1;

double g_plain_seconds_per_minute = 0;

// Wall seconds per iteration since `begin`.
double seconds_per_iteration(std::chrono::steady_clock::time_point begin, const benchmark::State& state) {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  return seconds / static_cast<double>(state.iterations());
}

std::vector<std::uint8_t> chunk() {
  std::vector<std::uint8_t> out(kChunkBytes);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 13);
  return out;
}

AudioKey bench_key() {
  std::array<std::uint8_t, kKeyBytes> bytes{};
  bytes.fill(0x5a);
  return AudioKey(bytes);
}

const fs::path kName = "retry-4b3a1f7e-2c1d-4e8f-9a6b-0d5c3e2f1a90.qaudio";

// Baseline: the same chunks written unsealed through the same buffer size.
void BM_PlainChunkWrites(benchmark::State& state) {
  const quorvel::testing::TempDir dir;
  const auto samples = chunk();
  std::vector<std::uint8_t> buffer;
  buffer.reserve(8192);
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const int fd = ::open((dir.path() / kName).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    for (int i = 0; i < kChunks; ++i) {
      if (buffer.size() + samples.size() > 8192) {
        benchmark::DoNotOptimize(::write(fd, buffer.data(), buffer.size()));
        buffer.clear();
      }
      buffer.insert(buffer.end(), samples.begin(), samples.end());
    }
    benchmark::DoNotOptimize(::write(fd, buffer.data(), buffer.size()));
    buffer.clear();
    ::close(fd);
    ::unlink((dir.path() / kName).c_str());
  }
  g_plain_seconds_per_minute = seconds_per_iteration(begin, state);
  state.counters["realtime_factor"] = kAudioSeconds / g_plain_seconds_per_minute;
}
BENCHMARK(BM_PlainChunkWrites)->Unit(benchmark::kMillisecond)->UseRealTime();

// One minute of recording through the sink and the writer thread, from start to finish.
void BM_ProtectedWriter(benchmark::State& state) {
  const quorvel::testing::TempDir dir;
  const auto samples = chunk();
  const AudioKey key = bench_key();
  WriterLimits limits;
  limits.queue_chunks = kChunks;  // measures the writer's pace, not the queue's depth
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto created = ProtectedAudioWriter::start(dir.path() / kName, key, kDictationByteLimit, limits);
    for (int i = 0; i < kChunks; ++i) created.sink.send(samples);
    benchmark::DoNotOptimize(created.writer.finish());
  }
  const double seconds = seconds_per_iteration(begin, state);
  state.counters["realtime_factor"] = kAudioSeconds / seconds;
  if (g_plain_seconds_per_minute > 0) state.counters["ratio_to_plain"] = seconds / g_plain_seconds_per_minute;
}
BENCHMARK(BM_ProtectedWriter)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reading one minute back as a WAV.
void BM_ReadWav(benchmark::State& state) {
  const quorvel::testing::TempDir dir;
  const auto samples = chunk();
  WriterLimits limits;
  limits.queue_chunks = kChunks;
  auto created = ProtectedAudioWriter::start(dir.path() / kName, bench_key(), kDictationByteLimit, limits);
  for (int i = 0; i < kChunks; ++i) created.sink.send(samples);
  const auto audio = created.writer.finish();
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(audio->read_wav());
  state.counters["realtime_factor"] = kAudioSeconds / seconds_per_iteration(begin, state);
}
BENCHMARK(BM_ReadWav)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
