// The microphone opened at the press, on a private PulseAudio server with a virtual microphone: the
// time from the press (ArmedCapture::open) until its stream runs, from when on every sample is kept
// (goal: under 20 ms), on a host whose connection is kept ready. The baseline, measured in the same
// run, is the same open on a host that connects afresh, as every query and stream once did (and the
// recording then began only after the 180 ms hold).
#include <benchmark/benchmark.h>

#include <memory>

#include "src/audio/recorder.hpp"
#include "src/platform/pulse_audio_host.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace quorvel;

// One server for the whole run, with a 48 kHz mono microphone as the default source.
struct Server {
  Server() {
    server.add_microphone("mic", "s16le", 48'000, 1, "Bench microphone");
    if (server.pactl({"set-default-source", "mic"}) != 0) throw std::runtime_error("no default microphone");
  }
  platform::PulseAudioOptions options() const { return {.server = server.address()}; }

  testing::TempDir dir;
  testing::PulseServer server{dir.path()};
};

Server& server() {
  static Server instance;
  return instance;
}

// Opens the capture as a press does; closing it (and the host, when it is the last holder) is not
// timed.
void open_and_drop(benchmark::State& state, std::shared_ptr<platform::AudioHost> host) {
  const audio::RecorderEnvironment environment{std::move(host), std::nullopt, nullptr, {}};
  auto armed = audio::ArmedCapture::open(environment, std::nullopt);
  benchmark::DoNotOptimize(armed.get());
  state.PauseTiming();
  armed.reset();
  state.ResumeTiming();
}

void BM_PressToStreamOnTheKeptConnection(benchmark::State& state) {
  const auto host = platform::make_pulse_audio_host(server().options());
  host->prepare();
  for (auto _ : state) open_and_drop(state, host);
}
BENCHMARK(BM_PressToStreamOnTheKeptConnection)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PressToStreamConnectingAfresh(benchmark::State& state) {
  for (auto _ : state) {
    auto host = platform::make_pulse_audio_host(server().options());
    open_and_drop(state, host);
    state.PauseTiming();
    host.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PressToStreamConnectingAfresh)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
