// Decoding an MP3 file to 16 kHz mono PCM: the "realtime" counter says how many seconds of audio one
// second of this thread's CPU time decodes (the goal is at least 200). The file is made with the ffmpeg
// command first: QUORVEL_BENCH_MP3_SECONDS long (one hour unless set). The baseline of the same run is
// the ffmpeg command making the same 16 kHz mono PCM from the same file, in its processor time (its
// start-up included): `ratio_to_ffmpeg` is ours over it.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "native/qv.h"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

struct Mp3Fixture {
  quorvel::testing::TempDir temp;
  const fs::path& dir = temp.path();
  fs::path mp3;
  double seconds = 3600;

  Mp3Fixture() {
    if (const char* s = std::getenv("QUORVEL_BENCH_MP3_SECONDS")) seconds = std::atof(s);
    mp3 = dir / "speech-like.mp3";
    const std::string command =
        "ffmpeg -nostdin -loglevel error -f lavfi -i \"sine=frequency=220:sample_rate=44100:duration=" +
        std::to_string(seconds) +
        "\" -af \"volume='0.5+0.4*sin(t*3)':eval=frame\" -ac 2 "
        "-c:a libmp3lame -b:a 128k '" +
        mp3.string() + "'";
    if (std::system(command.c_str()) != 0) std::abort();
  }
};

const Mp3Fixture& fixture() {
  static const Mp3Fixture once;
  return once;
}

double children_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double process_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Processor seconds of one ffmpeg conversion, measured once before ours.
double g_ffmpeg_seconds = 0;

void FfmpegCommand(benchmark::State& state) {
  const auto out = fixture().dir / "ffmpeg.pcm";
  const std::string command = "ffmpeg -nostdin -loglevel error -y -i '" + fixture().mp3.string() +
                              "' -ac 1 -ar 16000 -f s16le '" + out.string() + "'";
  double total = 0;
  for (auto _ : state) {
    const double before = children_cpu_seconds();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("ffmpeg failed");
      break;
    }
    total += children_cpu_seconds() - before;
  }
  g_ffmpeg_seconds = total / static_cast<double>(state.iterations());
  state.counters["realtime"] = fixture().seconds / g_ffmpeg_seconds;
}
BENCHMARK(FfmpegCommand)->Unit(benchmark::kMillisecond)->Iterations(3);

void DecodeMp3(benchmark::State& state) {
  const Mp3Fixture& fixture = ::fixture();
  const auto out = fixture.dir / "out.pcm";
  const double start = process_cpu_seconds();
  for (auto _ : state) {
    fs::remove(out);
    if (qv_decode_audio(fixture.mp3.c_str(), out.c_str(), nullptr, nullptr) != QV_DECODE_OK) {
      state.SkipWithError("decode failed");
      break;
    }
  }
  state.counters["realtime"] =
      benchmark::Counter(fixture.seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Per iteration: the process time of the run over the iterations, against one ffmpeg conversion.
  const double ours = (process_cpu_seconds() - start) / static_cast<double>(state.iterations());
  if (g_ffmpeg_seconds > 0) state.counters["ratio_to_ffmpeg"] = ours / g_ffmpeg_seconds;
}
BENCHMARK(DecodeMp3)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace
