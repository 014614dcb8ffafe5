// A dictation on the real desktop (Xvfb with openbox, the GTK fixture's entry as the target, speech
// from a private PulseAudio server, the on-device digit model, the program's start-up and input
// path, the product's delivery durations): the time from the hold key's release to the text proven
// in the entry, without the wait for the final recognition (goal: under 150 ms). The recognition is
// measured apart, twice: the session's own wait for the final text after the release, and the same
// recogniser on the dictation's whole recording (the baseline the wait is compared with).
// Each iteration is one whole dictation of about two seconds of speech; QUORVEL_BENCH_DICTATIONS
// sets how many (default 8).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "tests/support/desktop_dictation.hpp"

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

int dictations() {
  const char* value = std::getenv("QUORVEL_BENCH_DICTATIONS");
  const int n = value ? std::atoi(value) : 8;
  return std::max(1, n);
}

std::unique_ptr<testing::DesktopDictation> harness;
std::vector<std::uint8_t> speech;

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_ReleaseToProvenTextWithoutRecognition(benchmark::State& state) {
  testing::DesktopDictation& desktop = *harness;
  std::vector<double> total, recognition, rest;
  for (auto _ : state) {
    const testing::DictationTimes times = desktop.dictate(speech);
    if (!times.proven || !times.finalizing || !times.processing) {
      state.SkipWithError(("the dictation was not proven: " + desktop.describe()).c_str());
      return;
    }
    const double whole = seconds_between(times.released, *times.proven);
    const double waited = seconds_between(*times.finalizing, *times.processing);
    total.push_back(whole);
    recognition.push_back(waited);
    rest.push_back(whole - waited);
    state.SetIterationTime(whole - waited);
    state.PauseTiming();
    desktop.wait_insertion_slot();
    state.ResumeTiming();
  }
  state.counters["median_ms"] = median(rest) * 1e3;
  state.counters["total_median_ms"] = median(total) * 1e3;
  state.counters["recognition_median_ms"] = median(recognition) * 1e3;
}

void BM_RecognitionOfTheWholeRecording(benchmark::State& state) {
  testing::DesktopDictation& desktop = *harness;
  const auto entry = desktop.settled_history();
  if (!entry) {
    state.SkipWithError("no history recording");
    return;
  }
  const std::vector<std::uint8_t> pcm = desktop.history_pcm(*entry);
  for (auto _ : state) {
    const auto start = Clock::now();
    const std::string text = desktop.recognise(pcm);
    state.SetIterationTime(seconds_between(start, Clock::now()));
    if (text != entry->final_text) {
      state.SkipWithError(("the recording reads differently: " + text).c_str());
      return;
    }
  }
  state.counters["audio_ms"] = static_cast<double>(pcm.size() / 32);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  try {
    harness = std::make_unique<testing::DesktopDictation>(false);
    harness->change_settings([](settings::DictationSettings& s) {
      s.asr_model = "localZipformer";
      s.text_model = "disabled";
    });
    harness->start_fixture();
    harness->user_copies("the user's own copy");
    speech = testing::spoken_digits();
    // One dictation first: the model's first load and the fixture's first paste are not measured.
    if (!harness->dictate(speech).proven)
      throw std::runtime_error("the warm-up dictation was not proven: " + harness->describe());
    harness->wait_insertion_slot();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "desktop_dictation_bench: %s\n", error.what());
    harness.reset();
    return 1;
  }
  benchmark::RegisterBenchmark("BM_ReleaseToProvenTextWithoutRecognition", BM_ReleaseToProvenTextWithoutRecognition)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(dictations());
  benchmark::RegisterBenchmark("BM_RecognitionOfTheWholeRecording", BM_RecognitionOfTheWholeRecording)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  harness.reset();
  return 0;
}
