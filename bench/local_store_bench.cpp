// Sealed entries against plain rows: 10,000 entries written in one transaction and read back, once
// through the entry store (validation, AES-256-GCM per field, the same upsert) and once as plain
// SQLite rows with the same statements, both prepared once through the connection's cache, in the
// same run on the same database file. The counter "ratio" is sealed time over plain time; sealing
// should stay below 1.5 for writes in the worst of five runs, which the program runs by default and
// prints at the end. Each run is timed in this thread's processor time as well: a busy machine that
// preempts one side of a pair shows in the wall-clock ratio but not in the processor-time one.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>

#include "bench/bench_main.hpp"
#include "src/entries/entries.hpp"
#include "src/platform/credential_cache.hpp"
#include "src/platform/memory_keychain.hpp"
#include "src/storage/local_store.hpp"
#include "tests/support/keychain_binding.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;

constexpr int kEntries = 10000;
constexpr int kRepetitions = 5;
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
    quorvel::testing::bind_keychain(std::make_shared<platform::MemoryKeychain>());
    const std::filesystem::path& root = home.path();
    store.emplace(storage::LocalStore::open(platform::AppDirs{root / "data", root / "cache", {}, {}}, credentials));
  }

  entries::LocalEntry entry(int i) const {
    return {"",
            "snippet",
            "trigger-" + std::to_string(i),
            "Best regards, the Quorvel team. This is snippet content number " + std::to_string(i) +
                " with a sentence or two of ordinary length, as users keep them.",
            true,
            0};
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
      entries::write_entry(locked.db(), locked.key(), id(i) + std::string(kind), i, e);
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
    return entries::read_entries_from(locked.db(), locked.key(), "snippet").size();
  }

  std::size_t read_plain() {
    const auto locked = store->lock();
    std::vector<entries::LocalEntry> entries;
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

  quorvel::testing::TempDir home;  // first: it goes last, after the store
  CredentialCache credentials;
  std::optional<storage::LocalStore> store;
};

double seconds_of(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double thread_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The ratio over the totals of each run (one benchmark repetition), wall clock and processor time.
struct Runs {
  std::vector<double> wall, cpu;
};
std::map<std::string, Runs> runs;

// Each iteration is one pair, sealed and plain back to back; "ratio" is over the totals and
// "worst_ratio" the highest of the pairs.
void report(benchmark::State& state, const char* name, double plain, double sealed, double worst, double plain_cpu,
            double sealed_cpu) {
  const auto n = static_cast<double>(state.iterations());
  state.counters["plain_ms"] = plain / n * 1e3;
  state.counters["sealed_ms"] = sealed / n * 1e3;
  state.counters["ratio"] = sealed / plain;
  state.counters["cpu_ratio"] = sealed_cpu / plain_cpu;
  state.counters["worst_ratio"] = worst;
  runs[name].wall.push_back(sealed / plain);
  runs[name].cpu.push_back(sealed_cpu / plain_cpu);
}

// Times `work` on both clocks, adding to the totals.
void timed(const std::function<void()>& work, double& wall, double& cpu, double& last) {
  const double cpu_start = thread_seconds();
  last = seconds_of(work);
  wall += last;
  cpu += thread_seconds() - cpu_start;
}

void BM_Write10000Entries(benchmark::State& state) {
  Bench bench;
  double plain = 0, sealed = 0, worst = 0, plain_cpu = 0, sealed_cpu = 0, s = 0, p = 0;
  for (auto _ : state) {
    bench.clear();
    timed([&] { bench.write_sealed("snippet"); }, sealed, sealed_cpu, s);
    bench.clear();
    timed([&] { bench.write_plain("plain"); }, plain, plain_cpu, p);
    worst = std::max(worst, s / p);
    state.SetIterationTime(s);
  }
  report(state, "write", plain, sealed, worst, plain_cpu, sealed_cpu);
}
BENCHMARK(BM_Write10000Entries)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Read10000Entries(benchmark::State& state) {
  Bench bench;
  bench.write_plain("plain");
  bench.write_sealed("snippet");
  double plain = 0, sealed = 0, worst = 0, plain_cpu = 0, sealed_cpu = 0, s = 0, p = 0;
  for (auto _ : state) {
    timed([&] { benchmark::DoNotOptimize(bench.read_plain()); }, plain, plain_cpu, p);
    timed([&] { benchmark::DoNotOptimize(bench.read_sealed()); }, sealed, sealed_cpu, s);
    worst = std::max(worst, s / p);
    state.SetIterationTime(s);
  }
  report(state, "read", plain, sealed, worst, plain_cpu, sealed_cpu);
}
BENCHMARK(BM_Read10000Entries)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Five runs of a second of pairs each by default (the writes are noisy); the command line's own
// settings win, so that the test run stays short.
int main(int argc, char** argv) {
  bench::initialize(argc, argv, 1.0, kRepetitions);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The library first runs each benchmark briefly to size it; the repetitions are the last runs.
  for (const auto& [name, r] : runs) {
    const auto last = std::min<std::size_t>(kRepetitions, r.wall.size());
    const auto worst = [&](const std::vector<double>& v) { return *std::max_element(v.end() - last, v.end()); };
    const auto best = [&](const std::vector<double>& v) { return *std::min_element(v.end() - last, v.end()); };
    std::printf(
        "sealed/%s over plain in the last %zu runs: worst %.3f, best %.3f (processor time: worst %.3f, best %.3f)%s\n",
        name.c_str(), last, worst(r.wall), best(r.wall), worst(r.cpu), best(r.cpu),
        name == "write" ? " (goal: worst under 1.5)" : "");
  }
  return 0;
}
