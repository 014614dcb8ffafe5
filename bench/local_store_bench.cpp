// Sealed entries against plain rows: 10,000 entries written in one transaction and read back, once
// through the entry store (validation, AES-256-GCM per field, the same upsert) and once as plain
// SQLite rows with the same statements, both prepared once through the connection's cache, in the same run on the same database file. The counter
// "ratio" is sealed time over plain time; sealing should stay below 1.5 for writes.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>

#include "bench/bench_main.hpp"
#include "src/entries/entries.hpp"
#include "src/platform/credential_cache.hpp"
#include "src/platform/memory_keychain.hpp"
#include "src/storage/local_store.hpp"
#include "tests/support/keychain_binding.hpp"

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;

constexpr int kEntries = 10000;
constexpr std::string_view kPlainUpsert =
    "INSERT INTO local_entries(id,kind,title_cipher,body_cipher,keyboard_enabled,created_at_unix)\n"
    "         VALUES(?1,?2,?3,?4,?5,?6)\n"
    "         ON CONFLICT(id) DO UPDATE SET title_cipher=excluded.title_cipher,\n"
    "           kind=excluded.kind, body_cipher=excluded.body_cipher,\n"
    "           keyboard_enabled=excluded.keyboard_enabled, created_at_unix=excluded.created_at_unix";
constexpr std::string_view kPlainRead =
    "SELECT id, title_cipher, body_cipher, keyboard_enabled, created_at_unix\n"
    "             FROM local_entries WHERE kind=?1 ORDER BY created_at_unix DESC";

struct Bench {
  Bench() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-bench-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    quorvel::testing::bind_keychain(std::make_shared<platform::MemoryKeychain>());
    store.emplace(storage::LocalStore::open(platform::AppDirs{root / "data", root / "cache", {}, {}}, credentials));
  }
  ~Bench() {
    store.reset();
    std::filesystem::remove_all(root);
  }

  storage::LocalEntry entry(int i) const {
    return {"", "snippet", "trigger-" + std::to_string(i),
            "Best regards, the Quorvel team. This is snippet content number " + std::to_string(i) +
                " with a sentence or two of ordinary length, as users keep them.",
            true, 0};
  }
  static std::string id(int i) { return "00000000-0000-4000-8000-" + std::to_string(100000000000 + i); }

  // Empties the table and the write-ahead log, so that each timed batch starts from the same state
  // and neither pays for a checkpoint the other caused.
  void clear() {
    const auto locked = store->lock();
    locked.db().execute("DELETE FROM local_entries");
    locked.db().execute("PRAGMA wal_checkpoint(TRUNCATE)");
  }

  void write_sealed(std::string_view kind) {
    const auto locked = store->lock();
    storage::Transaction transaction(locked.db());
    for (int i = 0; i < kEntries; ++i) {
      auto e = entry(i);
      e.kind = kind;
      storage::write_entry(locked.db(), locked.key(), id(i) + std::string(kind), i, e);
    }
    transaction.commit();
  }

  void write_plain(std::string_view kind) {
    const auto locked = store->lock();
    storage::Transaction transaction(locked.db());
    for (int i = 0; i < kEntries; ++i) {
      const auto e = entry(i);
      const auto as_bytes = [](const std::string& s) {
        return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
      };
      locked.db()
          .prepare_cached(kPlainUpsert)
          .bind(1, id(i) + std::string(kind))
          .bind(2, kind)
          .bind(3, as_bytes(e.title))
          .bind(4, as_bytes(e.body))
          .bind(5, std::int64_t{1})
          .bind(6, std::int64_t{i})
          .run();
    }
    transaction.commit();
  }

  std::size_t read_sealed() {
    const auto locked = store->lock();
    return storage::read_entries_from(locked.db(), locked.key(), "snippet").size();
  }

  std::size_t read_plain() {
    const auto locked = store->lock();
    std::vector<storage::LocalEntry> entries;
    auto query = locked.db().prepare_cached(kPlainRead);
    query.bind(1, std::string_view("plain"));
    while (query.step()) {
      const auto title = query.column_blob(1);
      const auto body = query.column_blob(2);
      entries.push_back({query.column_text(0), "plain", std::string(title.begin(), title.end()),
                         std::string(body.begin(), body.end()), query.column_int(3) != 0, query.column_int(4)});
    }
    return entries.size();
  }

  std::filesystem::path root;
  CredentialCache credentials;
  std::optional<storage::LocalStore> store;
};

double seconds_of(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Each iteration is one pair, sealed and plain back to back; "ratio" is over the totals and
// "worst_ratio" the highest of the pairs.
void report(benchmark::State& state, double plain, double sealed, double worst) {
  const auto n = static_cast<double>(state.iterations());
  state.counters["plain_ms"] = plain / n * 1e3;
  state.counters["sealed_ms"] = sealed / n * 1e3;
  state.counters["ratio"] = sealed / plain;
  state.counters["worst_ratio"] = worst;
}

void BM_Write10000Entries(benchmark::State& state) {
  Bench bench;
  double plain = 0, sealed = 0, worst = 0;
  for (auto _ : state) {
    bench.clear();
    const double s = seconds_of([&] { bench.write_sealed("snippet"); });
    sealed += s;
    bench.clear();
    const double p = seconds_of([&] { bench.write_plain("plain"); });
    plain += p;
    worst = std::max(worst, s / p);
    state.SetIterationTime(s);
  }
  report(state, plain, sealed, worst);
}
BENCHMARK(BM_Write10000Entries)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Read10000Entries(benchmark::State& state) {
  Bench bench;
  bench.write_plain("plain");
  bench.write_sealed("snippet");
  double plain = 0, sealed = 0, worst = 0;
  for (auto _ : state) {
    const double p = seconds_of([&] { benchmark::DoNotOptimize(bench.read_plain()); });
    plain += p;
    const double s = seconds_of([&] { benchmark::DoNotOptimize(bench.read_sealed()); });
    sealed += s;
    worst = std::max(worst, s / p);
    state.SetIterationTime(s);
  }
  report(state, plain, sealed, worst);
}
BENCHMARK(BM_Read10000Entries)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// A second of pairs by default (the writes are noisy); the test run's short setting wins.
int main(int argc, char** argv) {
  bench::initialize(argc, argv, 1.0);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
