// The extraction of the punctuation model from a bzip2 tar archive, on any file and on archives
// of our own writer. It fails only with the documented codes, never writes anything but
// model.int8.onnx into the staging folder (whatever the entries' names), and from an archive of
// our writer extracts exactly the first regular entry of that name, byte for byte.
#include <archive.h>
#include <archive_entry.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "fuzz/contract.hpp"
#include "fuzz/support.hpp"
#include "src/local_asr/package.hpp"

using namespace quorvel;
namespace fs = std::filesystem;

namespace {

// Each run empties the staging folder, lets one bool choose between an archive built here and the
// raw input bytes, writes the result to one fixed path and calls extract_punctuation on it. While
// the entries are drawn, the target works out for itself which content should win, and compares
// that with the outcome afterwards. Raw bytes have no such prediction, so for them only the
// failure codes, the disk contents and the presence of the model are checked. The folders are
// shared by all runs of the process.
constexpr std::initializer_list<std::string_view> kCodes = {"MODEL_PACKAGE_INVALID", "MODEL_DOWNLOAD_CANCELLED",
                                                            "MODEL_ARCHIVE_READ_FAILED"};

// Members are initialised in declaration order, so root must stay first: the other two paths are
// built from it. A name starting with a single "../" resolves from staging to root/work, still
// inside the tree that require_nothing_else walks.
struct Folders {
  fs::path root = fuzz::temporary_folder("archive");
  fs::path archive = root / "punct.tar.bz2";
  fs::path staging = root / "work" / "staging";
};

const Folders& folders() {
  static const Folders instance = [] {
    fuzz::quiet_logs();
    return Folders{};
  }();
  return instance;
}

struct Entry {
  std::string name;
  unsigned type = AE_IFREG;
  std::string content;
};

// The archive of `entries`, or nothing when the writer refuses one of them (a name tar cannot hold).
std::optional<std::vector<std::uint8_t>> write_archive(const std::vector<Entry>& entries) {
  std::vector<std::uint8_t> out(std::size_t{1} << 20);
  std::size_t used = 0;
  archive* writer = archive_write_new();
  archive_write_add_filter_bzip2(writer);
  // Level 1 uses the smallest bzip2 block, which keeps each run cheap.
  archive_write_set_filter_option(writer, "bzip2", "compression-level", "1");
  archive_write_set_format_pax_restricted(writer);
  archive_write_set_bytes_in_last_block(writer, 1);
  bool ok = archive_write_open_memory(writer, out.data(), out.size(), &used) == ARCHIVE_OK;
  for (const Entry& e : entries) {
    if (!ok) break;
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, 0644);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, "/etc/passwd");
    // Only regular entries carry data, so the others declare size zero; the declared size has to
    // agree with the bytes written after the header.
    archive_entry_set_size(entry, e.type == AE_IFREG ? static_cast<la_int64_t>(e.content.size()) : 0);
    ok = archive_write_header(writer, entry) == ARCHIVE_OK &&
         (e.type != AE_IFREG || e.content.empty() ||
          archive_write_data(writer, e.content.data(), e.content.size()) == static_cast<la_ssize_t>(e.content.size()));
    archive_entry_free(entry);
  }
  // The close stands before the && so that it runs even after a refused entry. It also flushes the
  // compressor, so `used` is final only from here on.
  ok = archive_write_close(writer) == ARCHIVE_OK && ok;
  archive_write_free(writer);
  if (!ok) return std::nullopt;
  out.resize(used);
  return out;
}

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  fuzz::require(file.good(), "writing the archive file");
}

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Nothing but the archive and the staging folder with at most the model in it.
void require_nothing_else(const Folders& f) {
  for (const auto& item : fs::recursive_directory_iterator(f.root)) {
    const fs::path& p = item.path();
    if (p == f.archive || p == f.staging || p == f.staging.parent_path()) continue;
    // is_regular_file() follows links, so a link to a regular file would pass without the
    // is_symlink() test.
    fuzz::require(p == f.staging / local_asr::kPunctuation && item.is_regular_file() && !item.is_symlink(),
                  "nothing but the model reaches the disk", p.string());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Folders& f = folders();
  fs::remove_all(f.staging.parent_path());
  fs::create_directories(f.staging);
  FuzzedDataProvider input(data, size);

  std::optional<std::string> expected;
  bool ours = input.ConsumeBool();
  if (ours) {
    std::vector<Entry> entries;
    const int count = input.ConsumeIntegralInRange(1, 5);
    for (int i = 0; i < count; ++i) {
      Entry e;
      const int kind = input.ConsumeIntegralInRange(0, 3);
      const std::string dir = input.ConsumeRandomLengthString(12);
      // Kind 0 is a free name; the others end in the model's name. With dir "a", kinds 1 and 2
      // give "a/model.int8.onnx" and kind 3 "../a/model.int8.onnx"; an empty dir makes the name
      // absolute.
      e.name = kind == 0 ? input.ConsumeRandomLengthString(40) : dir + "/" + std::string(local_asr::kPunctuation);
      if (kind == 3) e.name = "../" + e.name;
      const int type = input.ConsumeIntegralInRange(0, 3);
      e.type = type == 1 ? AE_IFDIR : type == 2 ? AE_IFLNK : AE_IFREG;
      if (e.type == AE_IFREG) e.content = input.ConsumeRandomLengthString(512);
      // write_archive passes the name as a C string, which would end at a NUL, so the stored name
      // would differ from the one tested below.
      if (e.name.empty() || e.name.find('\0') != std::string::npos) continue;
      // Only the first match counts, in whatever directory it lies. An empty content still sets
      // `expected`, so an empty model must be extracted too. This has to come before the entry is
      // moved away.
      if (!expected && e.type == AE_IFREG && fs::path(e.name).filename() == local_asr::kPunctuation)
        expected = e.content;
      entries.push_back(std::move(e));
    }
    const auto written = write_archive(entries);
    if (!written) return 0;
    write_file(f.archive, *written);
  } else {
    write_file(f.archive, input.ConsumeRemainingBytes<std::uint8_t>());
  }

  const std::atomic<bool> cancel{false};
  const bool ok = fuzz::only_codes(kCodes, "extract_punctuation",
                                   [&] { local_asr::extract_punctuation(f.archive, f.staging, cancel); });
  require_nothing_else(f);
  if (ok) fuzz::require(fs::is_regular_file(f.staging / local_asr::kPunctuation), "a success leaves the model");
  if (ours) {
    // This holds in both directions: failing on an archive with the model is as wrong as
    // succeeding on one without it.
    fuzz::require(ok == expected.has_value(), "an archive of ours extracts exactly when it holds the model");
    if (ok)
      fuzz::require(read_file(f.staging / local_asr::kPunctuation) == *expected, "the model is the first such entry");
  }
  return 0;
}
