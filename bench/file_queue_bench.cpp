// A one-hour MP3 file through the file-task queue: submitted, decoded, planned into one-minute
// segments, each replayed through the real recognition stream to the fake service on loopback,
// merged and written into history. The file is made with the ffmpeg command first
// (QUORVEL_BENCH_MP3_SECONDS long, one hour unless set). The fake service runs in a process of its
// own, as the stand-in: it records every frame it receives (an hour of audio is 115 MB there), which
// is not the queue's memory. The tone stays below the samples the fake decodes as words, so each
// segment is answered with the stand-in's short text, as speech is: a loud tone is heard as
// thousands of words a second, and an hour of it as a transcript of some 200 MB.
// Counters: `wall_s`, the time from the submission to the task's end; `decode_realtime`, seconds of
// audio decoded and planned per second of wall time until the plan was installed (goal: at least
// 200); `peak_mb_over_idle`, the growth of the process's peak resident memory over what it held
// before the submission (goal: at most 64, no buffer of the whole file); `completed`, 1 when the
// task ended "completed".
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/service_process.hpp"
#include "src/account/runtime.hpp"
#include "src/app/file_recognition.hpp"
#include "src/file_transcription/config.hpp"
#include "src/file_transcription/submission.hpp"
#include "src/file_transcription/worker.hpp"
#include "src/platform/memory_keychain.hpp"
#include "src/runtime/runtime.hpp"
#include "src/storage/local_store.hpp"
#include "tests/support/keychain_binding.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace quorvel;
namespace fs = std::filesystem;
namespace ft = file_transcription;

long status_kb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return 0;
}

void BM_OneHourMp3ThroughTheQueue(benchmark::State& state) {
  double seconds = 3600;
  if (const char* s = std::getenv("QUORVEL_BENCH_MP3_SECONDS")) seconds = std::atof(s);
  testing::TempDir temp;
  const fs::path mp3 = temp.path() / "talk.mp3";
  const std::string command =
      "ffmpeg -nostdin -loglevel error -f lavfi -i \"sine=frequency=220:sample_rate=44100:duration=" +
      std::to_string(seconds) + "\" -af \"volume='0.1+0.08*sin(t*3)':eval=frame\" -ac 2 -c:a libmp3lame -b:a 128k '" +
      mp3.string() + "'";
  if (std::system(command.c_str()) != 0) {
    state.SkipWithError("ffmpeg failed");
    return;
  }

  auto keychain = std::make_shared<platform::MemoryKeychain>();
  testing::bind_keychain(keychain);
  const bench::ServiceProcess service(temp.path(), true);
  auto cache = std::make_shared<CredentialCache>();
  GatewayConfig config;
  config.origin = service.origin();
  GatewayClient client(config, cache, GatewayClient::load_credentials(*cache),
                       std::make_shared<account::AccountRuntime>());
  const recognition::Recognizer recognizer(
      client, providers::ProviderClient(providers::ProviderKeys(cache), providers::ProviderTransport{}), nullptr);
  const fs::path data = temp.path() / "data";
  const platform::AppDirs dirs{data, data / "cache", data / "logs", data / "autostart"};
  const storage::LocalStore store = storage::LocalStore::open(dirs, *cache);
  runtime::Runtime runtime{runtime::RuntimeLimits{2, {}}};

  double wall = 0;
  double decode = 0;
  double peak_mb = 0;
  bool completed = false;
  for (auto _ : state) {
    ft::FileTasks queue(store, data / ft::kTasksFolder, [] {});
    queue.load();
    ft::WorkerSeams seams;
    seams.recognition = std::make_shared<FileTaskRecognition>(recognizer, runtime.executor());
    seams.gate = [](const std::function<bool()>& reserve) { return reserve(); };
    seams.idle_poll = std::chrono::milliseconds(5);
    ft::FileConfig file_config;
    ft::save_tasks(store, {}, true);

    std::ofstream("/proc/self/clear_refs") << "5";
    const long idle_kb = status_kb("VmHWM:");
    const auto start = std::chrono::steady_clock::now();
    ft::submit_files(queue, {mp3}, file_config, true);
    const std::string id = queue.tasks().back().id;
    queue.set_worker(ft::start_file_worker(queue, std::move(seams), runtime.executor()));
    std::optional<std::chrono::steady_clock::time_point> planned;
    for (;;) {
      const ft::FileTask task = queue.task(id);
      if (!planned && !task.segments.empty()) planned = std::chrono::steady_clock::now();
      const bool ended = task.status == ft::TaskStatus::Completed || task.status == ft::TaskStatus::Failed ||
                         task.status == ft::TaskStatus::BillingUncertain || task.status == ft::TaskStatus::BlockedQuota;
      if (ended && !queue.busy()) {
        completed = task.status == ft::TaskStatus::Completed;
        if (!completed) state.SetLabel(task.error_code.value_or("ended"));
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto end = std::chrono::steady_clock::now();
    wall = std::chrono::duration<double>(end - start).count();
    if (planned) decode = seconds / std::chrono::duration<double>(*planned - start).count();
    peak_mb = static_cast<double>(status_kb("VmHWM:") - idle_kb) / 1024.0;
    queue.shutdown();
  }
  state.counters["wall_s"] = wall;
  state.counters["decode_realtime"] = decode;
  state.counters["peak_mb_over_idle"] = peak_mb;
  state.counters["completed"] = completed ? 1 : 0;
  testing::bind_keychain(nullptr);
}
BENCHMARK(BM_OneHourMp3ThroughTheQueue)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
