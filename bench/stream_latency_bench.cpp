// A recognition stream through the real client against the fake service over loopback TLS.
// `final_ms` is the time from the moment the service holds the last audio frame (the finish is
// sent then) to the final text;
// `cpu_per_audio_second` is the CPU seconds of the runtime and the in-process fake together (an
// upper bound of the client's share; the feeding thread is left out) per second of streamed audio,
// in percent of one core:
// the goal for the client is under 1.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "src/account/runtime.hpp"
#include "src/platform/memory_keychain.hpp"
#include "src/runtime/runtime.hpp"
#include "src/streaming/stream_session.hpp"
#include "tests/fakes/fake_service.hpp"
#include "tests/fakes/test_ca.hpp"
#include "tests/support/keychain_binding.hpp"

namespace {

using namespace quorvel;
using namespace std::chrono_literals;

constexpr int kChunks = 100;  // 10 s of audio
constexpr double kAudioSeconds = kChunks * 0.1;

// CPU seconds of the process less those of the calling thread (which only feeds and watches).
double cpu_seconds() {
  timespec now{};
  timespec own{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &own);
  now.tv_sec -= own.tv_sec;
  now.tv_nsec -= own.tv_nsec;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void BM_StreamTenSecondsToTheFinal(benchmark::State& state) {
  auto keychain = std::make_shared<platform::MemoryKeychain>();
  testing::bind_keychain(keychain);
  const fakes::TestCa ca = fakes::TestCa::create();
  fakes::FakeService service{fakes::FakeServiceOptions{ca.issue({"127.0.0.1"})}};
  auto cache = std::make_shared<CredentialCache>();
  GatewayConfig config;
  config.origin = service.origin();
  config.extra_ca_pem = {ca.certificate_pem()};
  GatewayClient client(config, cache, GatewayClient::load_credentials(*cache),
                       std::make_shared<account::AccountRuntime>());
  const recognition::Recognizer recognizer(
      client,
      providers::ProviderClient(providers::ProviderKeys(cache), providers::ProviderTransport{config.extra_ca_pem}),
      nullptr);
  runtime::Runtime runtime{runtime::RuntimeLimits{2, {}}};
  settings::DictationSettings settings;
  std::vector<std::vector<std::uint8_t>> chunks;
  for (std::uint32_t i = 0; i < kChunks; ++i) chunks.push_back(fakes::word_chunk(i));

  double final_seconds = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double cpu_before = cpu_seconds();
    auto [session, partials] = streaming::StreamingAsrSession::begin(
        streaming::StreamEnvironment{recognizer, runtime.executor(), {}}, settings, {}, std::nullopt, 1);
    const auto sink = session.sink();
    for (const auto& chunk : chunks) sink.send(chunk);
    // The clock starts when the service holds the last audio frame.
    const std::size_t before = service.streams().size();
    for (;;) {
      const auto streams = service.streams();
      if (streams.size() > before && streams.back().frames.size() == kChunks) break;
      std::this_thread::sleep_for(200us);
    }
    const auto finish_at = std::chrono::steady_clock::now();
    auto task = runtime.spawn([session = std::move(session)]() mutable -> boost::asio::awaitable<std::string> {
      co_return co_await streaming::StreamingAsrSession::finish_with_timeout(std::move(session), 30s);
    });
    benchmark::DoNotOptimize(task.join_blocking());
    final_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - finish_at).count();
    cpu += cpu_seconds() - cpu_before;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["final_ms"] = 1000 * final_seconds / n;
  state.counters["cpu_per_audio_second"] = 100 * cpu / (n * kAudioSeconds);
  testing::bind_keychain(nullptr);
}
BENCHMARK(BM_StreamTenSecondsToTheFinal)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
