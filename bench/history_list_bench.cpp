// Listing the history: 10,000 sealed "history_v1" records of ordinary dictations (a third with a
// retained recording on disk), opened, parsed, checked and their audio paths tested, against the
// same rows read as plain SQLite blobs in the same run. The goal is under 100 ms per listing; the
// counter "ratio" is the listing's time over the plain read.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "base/uuid.hpp"
#include "src/history/record.hpp"
#include "src/history/recordings.hpp"
#include "src/history/storage.hpp"
#include "src/platform/credential_cache.hpp"
#include "src/platform/memory_keychain.hpp"
#include "src/storage/local_store.hpp"
#include "tests/support/keychain_binding.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;

constexpr int kRecords = 10000;

struct Bench {
  Bench() {
    quorvel::testing::bind_keychain(std::make_shared<platform::MemoryKeychain>());
    const std::filesystem::path& root = home.path();
    store.emplace(storage::LocalStore::open(platform::AppDirs{root / "data", root / "cache", {}, {}}, credentials));
    const auto locked = store->lock();
    storage::Transaction transaction(locked.db());
    for (int i = 0; i < kRecords; ++i) {
      history::HistoryRecord record = history::HistoryRecord::capture(
          "the recognised words of dictation number " + std::to_string(i) + ", as long as a sentence or two",
          "The processed text of dictation number " + std::to_string(i) + ", as long as a sentence or two.",
          settings::DictationSettings{}, {}, {});
      record.created_at = 1'700'000'000 + i;
      record.target_application = styles::AppIdentity{"com.example.editor", std::nullopt, "Editor"};
      if (i % 3 == 0) {
        const std::string attempt = uuid::hyphenated(uuid::random_v4());
        record.recording = history::RecordingLifecycle{
            std::to_string(i), attempt,    0, "completed", "ready", history::asset_name(record.id, attempt), 3000,
            std::nullopt,      "confirmed"};
        const auto wav = store->history_audio_dir() / record.recording->asset_name;
        std::ofstream(wav) << "RIFF";
        record.audio_path = wav.string();
      }
      history::write_history_record(locked, record);
      bodies.push_back(history::to_text(record));
    }
    transaction.commit();
  }

  std::size_t read_plain() const {
    const auto locked = store->lock();
    auto query = locked.db().prepare(
        "SELECT id,kind,title_cipher,body_cipher,created_at_unix FROM local_entries\n"
        "             WHERE kind IN ('history',?1) ORDER BY created_at_unix DESC,rowid DESC");
    query.bind(1, std::string_view("history_v1"));
    std::size_t bytes = 0;
    while (query.step())
      bytes += query.column_text(0).size() + query.column_blob(2).size() + query.column_blob(3).size();
    return bytes;
  }

  quorvel::testing::TempDir home;  // first: it goes last, after the store
  std::vector<std::string> bodies;
  CredentialCache credentials;
  std::optional<storage::LocalStore> store;
};

Bench& bench() {
  static Bench instance;
  return instance;
}

void BM_ListHistory(benchmark::State& state) {
  Bench& b = bench();
  double listed = 0;
  double plain = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto records = history::list_history(*b.store);
    const auto middle = Clock::now();
    benchmark::DoNotOptimize(b.read_plain());
    const auto end = Clock::now();
    if (records.size() != kRecords) state.SkipWithError("the list lost records");
    listed += std::chrono::duration<double>(middle - start).count();
    plain += std::chrono::duration<double>(end - middle).count();
    state.SetIterationTime(std::chrono::duration<double>(middle - start).count());
  }
  state.counters["ms_per_list"] = 1000 * listed / static_cast<double>(state.iterations());
  state.counters["ratio"] = listed / plain;
}
BENCHMARK(BM_ListHistory)->UseManualTime()->Unit(benchmark::kMillisecond);

// The whole answer of the list command: the listing and the JSON text of every record.
void BM_ListAnswer(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) {
    json::Ordered answer = json::Ordered::array();
    for (const auto& record : history::list_history(*b.store)) answer.push_back(history::to_json(record));
    benchmark::DoNotOptimize(json::write(answer));
  }
}
BENCHMARK(BM_ListAnswer)->Unit(benchmark::kMillisecond);

// The share of the listing that reading the records' JSON takes, without the store.
void BM_ParseRecords(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state)
    for (const auto& body : b.bodies) benchmark::DoNotOptimize(history::from_text(body));
}
BENCHMARK(BM_ParseRecords)->Unit(benchmark::kMillisecond);

}  // namespace
