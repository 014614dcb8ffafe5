// Reading the largest workbook the import accepts: 17 sheets of 10,001 rows (the most a sheet may
// have), each row a shared-string term and seven random numbers, 45 MiB of members (48 MiB allowed) in
// a file of 9.9 MiB (10 MiB allowed). `cells_per_second` is ours (the goal: at least 1 M); the baseline of the same run
// is Python's openpyxl in read-only mode on the same file (its start-up excluded), and `x_openpyxl` is our rate over
// its rate (the goal: at least 10). `peak_rss_mib` is the peak resident memory of a process that only reads the file,
// ours a fresh run of this program. QUORVEL_BENCH_XLSX_SHEETS makes a smaller workbook (the test run's).
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "base/json.hpp"
#include "bench/bench_main.hpp"
#include "src/import/operations.hpp"
#include "src/import/xlsx.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xlsx_fixture.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace quorvel;

constexpr std::size_t kRows = 10'001;
constexpr std::size_t kColumns = 8;  // a term and seven numbers
constexpr std::size_t kTerms = 100'000;

std::string column_letter(std::size_t c) { return std::string(1, static_cast<char>('A' + c)); }

struct Book {
  std::string bytes;
  std::uint64_t cells = 0;
  std::uint64_t inflated = 0;
};

Book make_book(std::size_t sheet_count) {
  std::mt19937_64 random(20240917);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::vector<std::string> terms;
  for (std::size_t i = 0; i < kTerms; ++i) {
    std::string term;
    for (int n = 0; n < 8; ++n) term.push_back(static_cast<char>(letter(random)));
    terms.push_back("<t>" + term + "</t>");
  }
  Book book;
  std::vector<std::pair<std::string, std::string>> sheets;
  std::uniform_int_distribution<std::size_t> pick(0, kTerms - 1);
  std::uniform_int_distribution<std::uint64_t> number(0, 999'999ull);
  for (std::size_t s = 0; s < sheet_count; ++s) {
    std::string rows;
    rows.reserve(kRows * 300);
    for (std::size_t r = 1; r <= kRows; ++r) {
      const std::string n = std::to_string(r);
      rows += R"(<row r=")" + n + R"(">)";
      rows += R"(<c r="A)" + n + R"(" t="s"><v>)" + std::to_string(pick(random)) + "</v></c>";
      for (std::size_t c = 1; c < kColumns; ++c)
        rows += R"(<c r=")" + column_letter(c) + n + R"("><v>)" + std::to_string(number(random)) + "</v></c>";
      rows += "</row>";
    }
    book.inflated += testing::worksheet(rows).size();
    sheets.emplace_back("Sheet " + std::to_string(s + 1), std::move(rows));
    book.cells += kRows * kColumns;
  }
  testing::Workbook workbook = testing::Workbook::of_sheets(sheets, terms);
  book.inflated += testing::shared_strings(terms).size();
  book.bytes = workbook.zip();
  return book;
}

struct Fixture {
  testing::TempDir temp;
  fs::path file = temp.path() / "largest.xlsx";
  Book book;

  Fixture() {
    const char* sheets = std::getenv("QUORVEL_BENCH_XLSX_SHEETS");
    book = make_book(sheets ? static_cast<std::size_t>(std::atoi(sheets)) : 17);
    if (book.bytes.size() > import::kFileLimits.file_bytes || book.inflated > import::kReadLimits.inflated_bytes) {
      std::fprintf(stderr, "the workbook is past the import's limits\n");
      std::abort();
    }
    std::ofstream(file, std::ios::binary) << book.bytes;
  }
};

const Fixture& fixture() {
  static const Fixture once;
  return once;
}

double mib(double kib) { return kib / 1024.0; }

// Runs `argv` and answers its standard output.
std::string output_of(std::vector<std::string> argv) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  std::string out;
  char chunk[4096];
  for (ssize_t n; spawned == 0 && (n = ::read(pipe_ends[0], chunk, sizeof chunk)) > 0;)
    out.append(chunk, static_cast<std::size_t>(n));
  ::close(pipe_ends[0]);
  int status = 0;
  if (spawned == 0) ::waitpid(pid, &status, 0);
  return spawned == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : std::string();
}

// Cells per second of openpyxl, measured before ours.
double g_openpyxl_rate = 0;

void OpenpyxlReadOnly(benchmark::State& state) {
  const Fixture& f = fixture();
  double seconds = 0;
  double cells = 0;
  double peak = 0;
  for (auto _ : state) {
    // Debian's own Python, where python3-openpyxl is installed.
    const std::string out =
        output_of({"/usr/bin/python3", QUORVEL_BENCH_DIR "/import_xlsx_openpyxl.py", f.file.string()});
    if (out.empty()) {
      state.SkipWithError("openpyxl did not read the file (is python3-openpyxl installed?)");
      return;
    }
    const json::Value answer = json::parse(out);
    state.SetIterationTime(answer["seconds"].get<double>());
    seconds += answer["seconds"].get<double>();
    cells = answer["cells"].get<double>();
    peak = std::max(peak, answer["peak_rss_kib"].get<double>());
  }
  g_openpyxl_rate = cells * static_cast<double>(state.iterations()) / seconds;
  state.counters["cells"] = cells;
  state.counters["cells_per_second"] = g_openpyxl_rate;
  state.counters["peak_rss_mib"] = mib(peak);
}
BENCHMARK(OpenpyxlReadOnly)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void QuorvelXlsxReader(benchmark::State& state) {
  const Fixture& f = fixture();
  std::uint64_t cells = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const auto sources = import::parse_xlsx_sources(f.book.bytes);
    cells = 0;
    for (const auto& source : sources) {
      cells += source.columns.size();
      for (const auto& row : source.rows) cells += row.cells.size();
    }
    benchmark::DoNotOptimize(cells);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double rate = static_cast<double>(cells) * static_cast<double>(state.iterations()) / seconds;
  state.counters["cells"] = static_cast<double>(cells);
  state.counters["cells_per_second"] = rate;
  if (g_openpyxl_rate > 0) state.counters["x_openpyxl"] = rate / g_openpyxl_rate;
  state.counters["file_mib"] = static_cast<double>(f.book.bytes.size()) / (1 << 20);
  state.counters["inflated_mib"] = static_cast<double>(f.book.inflated) / (1 << 20);
  const std::string out = output_of({"/proc/self/exe", "--read-once", f.file.string()});
  if (!out.empty()) state.counters["peak_rss_mib"] = mib(std::stod(out));
}
BENCHMARK(QuorvelXlsxReader)->Unit(benchmark::kMillisecond)->UseRealTime();

// The fresh process that only reads the file: prints its peak resident memory in KiB.
int read_once(const char* path) {
  std::ifstream file(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  const auto sources = import::parse_xlsx_sources(bytes);
  benchmark::DoNotOptimize(sources);
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("%ld\n", usage.ru_maxrss);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--read-once") return read_once(argv[2]);
  quorvel::bench::initialize(argc, argv, 2.0);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
