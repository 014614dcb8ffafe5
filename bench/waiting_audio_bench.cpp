// A dictation's waiting audio against real time: one minute of recorder chunks sealed into the
// long-dictation input and taken out again in order. `realtime_factor` is seconds of audio sealed
// and opened per second of wall time; the input must reach at least 200.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "src/long_tasks/job.hpp"
#include "src/runtime/runtime.hpp"
#include "src/streaming/long_dictation.hpp"

namespace {

using namespace quorvel;

constexpr std::size_t kChunkBytes = 3200;  // 100 ms of 16 kHz mono 16-bit audio
constexpr int kChunks = 600;               // one minute
constexpr double kAudioSeconds = kChunks * 0.1;

void BM_SealAndOpenOneMinute(benchmark::State& state) {
  runtime::Runtime runtime{runtime::RuntimeLimits{1, {}}};
  const std::vector<std::uint8_t> chunk(kChunkBytes, 0x42);
  double seconds = 0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    auto input = long_dictation::Input::open(long_tasks::Job::create(std::nullopt, settings::DictationSettings{}));
    for (int i = 0; i < kChunks; ++i) input->push(chunk);
    input->close();
    auto task = runtime.spawn([input]() -> boost::asio::awaitable<std::size_t> {
      std::size_t bytes = 0;
      while (auto piece = co_await input->next()) bytes += piece->bytes.size();
      co_return bytes;
    });
    benchmark::DoNotOptimize(task.join_blocking());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  }
  state.counters["realtime_factor"] = kAudioSeconds * static_cast<double>(state.iterations()) / seconds;
}
BENCHMARK(BM_SealAndOpenOneMinute)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
