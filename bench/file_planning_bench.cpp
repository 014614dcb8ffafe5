// Planning the segments of a file task's normalized audio from its file: an hour of 16 kHz mono PCM
// (115 MB; QUORVEL_BENCH_PCM_SECONDS changes its length) with the service's 60-second segments and
// with the default 285-second ones, and a sparse 24-hour file. `realtime` is seconds of audio planned
// per second of wall time (the goal is at least 1,000); `peak_kb_over_idle` is the growth of the
// process's peak resident memory during the run over what it held before (the goal: a few MB, the
// same for a day as for an hour). The baseline of the same run reads the whole hour into memory, as
// a planner that held the file would: `ratio_to_whole_read` is the planning time over its time.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "src/file_transcription/planning.hpp"
#include "tests/support/file_task_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ft = quorvel::file_transcription;

constexpr double kSamplesPerSecond = 16'000;
constexpr double kDaySeconds = 86'400;

struct PcmFixture {
  quorvel::testing::TempDir temp;
  fs::path hour = temp.path() / "hour.pcm";
  fs::path day = temp.path() / "day.pcm";
  double seconds = 3'600;

  PcmFixture() {
    if (const char* s = std::getenv("QUORVEL_BENCH_PCM_SECONDS")) seconds = std::atof(s);
    // Speech-like: a tone whose loudness rises and falls every few seconds, with short pauses.
    ft::testing::write_pcm(hour, static_cast<std::uint64_t>(seconds * kSamplesPerSecond), [](std::uint64_t n) {
      const std::uint64_t within = n % 56'000;
      if (within < 4'000) return std::int16_t{0};
      const auto level = static_cast<std::int64_t>(2'000 + (n / 1'600) % 9'000);
      return static_cast<std::int16_t>(((n / 18) % 2 == 0) ? level : -level);
    });
    std::ofstream(day).close();
    fs::resize_file(day, static_cast<std::uintmax_t>(kDaySeconds * kSamplesPerSecond * 2));
  }
};

const PcmFixture& fixture() {
  static const PcmFixture once;
  return once;
}

// A figure of this process from /proc/self/status, in kB.
long status_kb(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(key)) return std::atol(line.c_str() + key.size() + 1);
  return -1;
}

// Forgets the peak resident size so far, so that each run reports its own.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double g_whole_read_seconds = 0;

void report(benchmark::State& state, double audio_seconds, long idle_kb) {
  state.counters["realtime"] =
      benchmark::Counter(audio_seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["peak_kb_over_idle"] = static_cast<double>(status_kb("VmHWM:") - idle_kb);
}

void Plan(benchmark::State& state, const fs::path& path, std::string_view model, double audio_seconds) {
  reset_peak();
  const long idle = status_kb("VmRSS:");
  std::size_t segments = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const auto plan = ft::plan_segments_from(path, model, 0);
    segments = plan.size();
    benchmark::DoNotOptimize(plan.data());
  }
  const double each = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                      static_cast<double>(state.iterations());
  report(state, audio_seconds, idle);
  state.counters["segments"] = static_cast<double>(segments);
  if (g_whole_read_seconds > 0 && path == fixture().hour)
    state.counters["ratio_to_whole_read"] = each / g_whole_read_seconds;
}

void WholeRead(benchmark::State& state) {
  const PcmFixture& f = fixture();
  reset_peak();
  const long idle = status_kb("VmRSS:");
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::ifstream in(f.hour, std::ios::binary);
    std::vector<char> bytes(fs::file_size(f.hour));
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    benchmark::DoNotOptimize(bytes.data());
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  g_whole_read_seconds = total / static_cast<double>(state.iterations());
  report(state, f.seconds, idle);
}

void PlanHourManaged(benchmark::State& state) { Plan(state, fixture().hour, "managed-default", fixture().seconds); }
void PlanHourDefault(benchmark::State& state) { Plan(state, fixture().hour, "localZipformer", fixture().seconds); }
void PlanDayManagedSparse(benchmark::State& state) { Plan(state, fixture().day, "managed-default", kDaySeconds); }

// The baseline runs first so the planning runs can be set against it; each run resets the peak.
BENCHMARK(WholeRead)->Unit(benchmark::kMillisecond);
BENCHMARK(PlanHourManaged)->Unit(benchmark::kMillisecond);
BENCHMARK(PlanHourDefault)->Unit(benchmark::kMillisecond);
BENCHMARK(PlanDayManagedSparse)->Unit(benchmark::kMillisecond);

}  // namespace
