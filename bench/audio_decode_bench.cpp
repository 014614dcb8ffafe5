// Decoding an MP3 file to 16 kHz mono PCM: the "realtime" counter says how many seconds of audio one
// second of this thread's CPU time decodes (the goal is at least 200). The file is made with the ffmpeg
// command first: QUORVEL_BENCH_MP3_SECONDS long (one hour unless set).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "native/qv.h"

namespace {

namespace fs = std::filesystem;

struct Mp3Fixture {
  fs::path dir;
  fs::path mp3;
  double seconds = 3600;

  Mp3Fixture() {
    if (const char* s = std::getenv("QUORVEL_BENCH_MP3_SECONDS")) seconds = std::atof(s);
    std::string pattern = (fs::temp_directory_path() / "quorvel-decode-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    mp3 = dir / "speech-like.mp3";
    const std::string command = "ffmpeg -nostdin -loglevel error -f lavfi -i \"sine=frequency=220:sample_rate=44100:duration=" +
                                std::to_string(seconds) + "\" -af \"volume='0.5+0.4*sin(t*3)':eval=frame\" -ac 2 "
                                "-c:a libmp3lame -b:a 128k '" + mp3.string() + "'";
    if (std::system(command.c_str()) != 0) std::abort();
  }
  ~Mp3Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void DecodeMp3(benchmark::State& state) {
  static const Mp3Fixture fixture;
  const auto out = fixture.dir / "out.pcm";
  for (auto _ : state) {
    fs::remove(out);
    if (qv_decode_audio(fixture.mp3.c_str(), out.c_str(), nullptr, nullptr) != QV_DECODE_OK) {
      state.SkipWithError("decode failed");
      break;
    }
  }
  state.counters["realtime"] =
      benchmark::Counter(fixture.seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(DecodeMp3)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace
