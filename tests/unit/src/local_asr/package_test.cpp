/*
 * Checks how a model package is judged, installed and unpacked, using copies of the tone package
 * in temporary folders. Stamps are the cheap identity of the files and verify is the full check by
 * size and digest; check_ready joins them, hashing only when the cached stamps no longer match.
 * The promote tests cover moving a staging folder into place and the paths it refuses. The
 * extraction tests write small archives and then look at everything on disk. Errors are reduced to
 * short codes by outcome, so success and failure cases can share one table.
 */
#include "src/local_asr/package.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <archive.h>
#include <archive_entry.h>

#include "base/failure.hpp"
#include "src/platform/directory_handle.hpp"
#include "tests/support/package_fixture.hpp"
#include "tests/support/tone_audio.hpp"

namespace quorvel::local_asr {
namespace {

namespace fs = std::filesystem;
using local_asr::test_audio::kTonePackage;
using local_asr::test_package::TempFolder;

// The rows are derived from the fixture files, so an untouched copy passes every check and a
// failure comes from the damage a test has done.
local_asr::PackageTable tone_table() {
  return local_asr::test_package::table_for(kTonePackage, test_audio::kPunctuationArchive);
}

// The outcome of `f` as a code: "" for success, the Failure's code, or "OS_ERROR" for an error of
// the operating system passed on unchanged.
template <class F>
std::string outcome(F&& f) {
  // Anything that is neither a Failure nor a system error passes through and fails the test, so an
  // unexpected kind of exception is not mistaken for a code.
  try {
    f();
    return "";
  } catch (const Failure& e) { return e.code(); } catch (const std::system_error&) {
    return "OS_ERROR";
  }
}

void write_file(const fs::path& path, const std::string& bytes) {
  // The stream is a temporary that closes at the end of the statement, so the bytes are in the
  // file before a caller reads its stamp or resets its time.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void set_mtime(const fs::path& path, fs::file_time_type when) { fs::last_write_time(path, when); }

// The damage is a plain function pointer, so the lambdas in the table cannot capture anything and
// work only on the package path they are given.
struct PackageCase {
  const char* name;
  void (*damage)(const fs::path& package);
  std::string code;
};

TEST(LocalModel, StampsCheckKindAndSizeOfEveryFile) {
  const PackageCase cases[] = {
      {"intact", [](const fs::path&) {}, ""},
      {"missing file", [](const fs::path& p) { fs::remove(p / local_asr::kTokens); }, "OS_ERROR"},
      {"one byte longer", [](const fs::path& p) { std::ofstream(p / local_asr::kBpeVocab, std::ios::app) << "x"; },
       "MODEL_PACKAGE_INVALID"},
      {"file is a symbolic link",
       [](const fs::path& p) {
         // The link leads to the very same file, with the right size and content. Only a check of
         // the path itself, not of what it points to, can refuse it.
         fs::rename(p / local_asr::kJoiner, p / "joiner.real");
         fs::create_symlink(p / "joiner.real", p / local_asr::kJoiner);
       },
       "MODEL_PACKAGE_INVALID"},
      {"file is a directory",
       [](const fs::path& p) {
         fs::remove(p / local_asr::kPunctuation);
         fs::create_directory(p / local_asr::kPunctuation);
       },
       "MODEL_PACKAGE_INVALID"},
      {"package is a file",
       [](const fs::path& p) {
         fs::remove_all(p);
         write_file(p, "x");
       },
       "MODEL_PACKAGE_INVALID"},
  };
  const local_asr::PackageTable table = tone_table();
  // Each case damages its own fresh copy, so no case sees the damage of another.
  for (const auto& c : cases) {
    TempFolder temp;
    const fs::path package = temp.path() / "pkg";
    fs::copy(kTonePackage, package);
    c.damage(package);
    // When stamps throws, the inner comparison is never reached and outcome returns the code. For
    // the intact package the count must be 6, one stamp for each file of the table.
    EXPECT_EQ(outcome([&] { EXPECT_EQ(stamps(package, table).size(), 6u); }), c.code) << c.name;
  }
}

TEST(LocalModel, VerifyChecksSizeThenDigest) {
  TempFolder temp;
  const local_asr::PackageTable table = tone_table();
  // The index depends on the order of the table: the fourth row has to be the one for the tokens
  // file. The local file name plays no part, as verify is given the path and the row separately.
  const local_asr::ModelFile& tokens = table.files[3];
  const fs::path file = temp.path() / "tokens.txt";
  fs::copy(kTonePackage / local_asr::kTokens, file);
  EXPECT_EQ(outcome([&] { verify(file, tokens); }), "");

  std::string bytes = local_asr::test_package::file_bytes(file);
  bytes[0] ^= 1;  // same size, other content
  write_file(file, bytes);
  EXPECT_EQ(outcome([&] { verify(file, tokens); }), "MODEL_INTEGRITY_FAILED");
  // Now both size and digest are wrong. The package code instead of the integrity code shows that
  // the size is compared first, so a file of the wrong length need not be hashed.
  write_file(file, bytes + "x");
  EXPECT_EQ(outcome([&] { verify(file, tokens); }), "MODEL_PACKAGE_INVALID");
}

// Stands in for the verifier that check_ready calls once per file: it counts the calls, can run
// one action before the first of them, and still does the real check.
class CountingVerifier {
 public:
  void operator()(const fs::path& file, const local_asr::ModelFile& row) {
    ++calls;
    // The exchange empties the member before the old function runs, so the action happens once
    // however many files follow.
    if (before_first_hash) std::exchange(before_first_hash, nullptr)();
    verify(file, row);
  }
  int calls = 0;
  std::function<void()> before_first_hash;
};

TEST(LocalModel, ReadinessHashesOnlyWhenAStampChanged) {
  TempFolder temp;
  const fs::path package = temp.path() / "pkg";
  fs::copy(kTonePackage, package);
  const local_asr::PackageTable table = tone_table();
  std::optional<std::vector<Stamp>> cache;
  CountingVerifier counter;
  // The reference wrapper is essential: a std::function made from the object itself would hold a
  // copy, and counter.calls would stay at 0.
  const local_asr::Verifier verifier = std::ref(counter);

  EXPECT_TRUE(check_ready(package, table, cache, verifier));
  EXPECT_EQ(counter.calls, 6);
  EXPECT_TRUE(check_ready(package, table, cache, verifier));
  EXPECT_EQ(counter.calls, 6);  // unchanged stamps: no file read

  // Same size and modification time but other content is not noticed: stamps are the identity.
  const fs::path tokens = package / local_asr::kTokens;
  const auto mtime = fs::last_write_time(tokens);
  std::string bytes = local_asr::test_package::file_bytes(tokens);
  bytes[0] ^= 1;
  write_file(tokens, bytes);
  set_mtime(tokens, mtime);
  EXPECT_TRUE(check_ready(package, table, cache, verifier));
  EXPECT_EQ(counter.calls, 6);

  // A new modification time forces the full check, which now finds the damage and clears the cache.
  set_mtime(tokens, mtime + std::chrono::seconds(1));
  EXPECT_FALSE(check_ready(package, table, cache, verifier));
  EXPECT_FALSE(cache.has_value());
  // Applying the same XOR again restores the original byte. The cache is empty at this point, so
  // the next check has to hash the files before it can trust the package and store new stamps.
  bytes[0] ^= 1;
  write_file(tokens, bytes);
  EXPECT_TRUE(check_ready(package, table, cache, verifier));
  EXPECT_EQ(*cache, stamps(package, table));
}

TEST(LocalModel, APackageThatChangesWhileBeingHashedIsNotTrusted) {
  TempFolder temp;
  const fs::path package = temp.path() / "pkg";
  fs::copy(kTonePackage, package);
  const local_asr::PackageTable table = tone_table();
  std::optional<std::vector<Stamp>> cache;
  CountingVerifier counter;
  // The hook changes only a modification time, after the first stamps were taken and before any
  // file is hashed. Every digest still matches, so the package can be refused only by comparing
  // the stamps again after hashing.
  counter.before_first_hash = [&] {
    set_mtime(package / local_asr::kBpeVocab,
              fs::last_write_time(package / local_asr::kBpeVocab) + std::chrono::seconds(5));
  };
  EXPECT_FALSE(check_ready(package, table, cache, std::ref(counter)));
  EXPECT_FALSE(cache.has_value());
  EXPECT_TRUE(check_ready(package, table, cache, std::ref(counter)));  // the next check hashes again
  // Two full passes of 6 files: the refused check hashed them all, and since it stored no stamps,
  // the second one had to start over.
  EXPECT_EQ(counter.calls, 12);
}

TEST(LocalModel, PromoteInstallsOrReplacesAtomically) {
  TempFolder temp;
  const fs::path root = temp.path() / "models";
  fs::create_directories(root);
  // Each staging folder sits directly in the models root under its own name and holds one marker
  // file, whose content later tells which of them is installed.
  const auto stage = [&](const std::string& marker) {
    const fs::path staging = root / (".download-" + marker);
    fs::create_directory(staging);
    write_file(staging / "marker", marker);
    return staging;
  };

  local_asr::promote(root, stage("first"));
  EXPECT_EQ(local_asr::test_package::file_bytes(root / local_asr::kPackageName / "marker"), "first");
  local_asr::promote(root, stage("second"));
  EXPECT_EQ(local_asr::test_package::file_bytes(root / local_asr::kPackageName / "marker"), "second");
  // The listing covers the whole root, so a leftover staging folder or a set-aside old package
  // would appear as a second name.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(root)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{std::string(local_asr::kPackageName)});  // nothing set aside remains
}

TEST(LocalModel, PromoteRefusesAnInstalledPathThatIsNotARealDirectory) {
  const std::pair<const char*, void (*)(const fs::path&, const fs::path&)> cases[] = {
      {"symbolic link to a directory",
       [](const fs::path& root, const fs::path& target) {
         fs::create_directory(root / "elsewhere");
         fs::create_directory_symlink(root / "elsewhere", target);
       }},
      {"file", [](const fs::path&, const fs::path& target) { write_file(target, "x"); }},
  };
  for (const auto& [name, make] : cases) {
    TempFolder temp;
    const fs::path root = temp.path();
    const fs::path staging = root / ".download-x";
    fs::create_directory(staging);
    make(root, root / local_asr::kPackageName);
    EXPECT_EQ(outcome([&] { local_asr::promote(root, staging); }), "MODEL_PACKAGE_INVALID") << name;
    EXPECT_TRUE(fs::exists(staging)) << name;  // everything left in place
    // is_symlink looks at the link itself, while is_regular_file follows links. A link to a
    // directory therefore satisfies only the first test and the plain file only the second, which
    // shows that neither was replaced.
    EXPECT_TRUE(fs::is_symlink(root / local_asr::kPackageName) || fs::is_regular_file(root / local_asr::kPackageName))
        << name;
  }
}

TEST(LocalModel, PromoteChecksTheModelsRoot) {
  TempFolder temp;
  fs::create_directory(temp.path() / "real");
  fs::create_directory_symlink(temp.path() / "real", temp.path() / "link");
  // The last component is a real directory; the link sits one level above it. Looking at the root
  // alone would not reveal it, so the parents have to be examined too.
  const fs::path root = temp.path() / "link" / "models";
  fs::create_directories(root);
  fs::create_directory(root / ".download-x");
  EXPECT_EQ(outcome([&] { local_asr::promote(root, root / ".download-x"); }), "OWNERSHIP_UNVERIFIED");
  EXPECT_FALSE(fs::exists(root / local_asr::kPackageName));
}

// An empty result means the root is acceptable. Missing levels are fine, even two in a row, but
// each existing component must be a real directory. In the last case "models" does not exist, and
// the link above it is enough to refuse the path.
TEST(LocalDataCleanup, ValidateRootAcceptsMissingAndRealDirectoriesOnly) {
  TempFolder temp;
  write_file(temp.path() / "file", "x");
  fs::create_directory_symlink(temp.path(), temp.path() / "link");
  EXPECT_EQ(validate_root(temp.path() / "missing" / "deeper"), std::nullopt);
  EXPECT_EQ(validate_root(temp.path()), std::nullopt);
  EXPECT_EQ(validate_root(temp.path() / "file"), "OWNERSHIP_UNVERIFIED");
  EXPECT_EQ(validate_root(temp.path() / "file" / "below"), "OWNERSHIP_UNVERIFIED");
  EXPECT_EQ(validate_root(temp.path() / "link" / "models"), "OWNERSHIP_UNVERIFIED");
}

// The address is put together from the source in the table, the file name of the row and a fixed
// query, so a table with another source leads to other addresses without a code change.
TEST(LocalModel, FileAddressesFollowTheModelSource) {
  const local_asr::PackageTable table = tone_table();
  EXPECT_EQ(file_address(table, table.files[0]),
            "http://127.0.0.1:9/models/encoder-epoch-99-avg-1.int8.onnx?download=true");
}

}  // namespace
}  // namespace quorvel::local_asr

namespace quorvel::local_asr {
namespace {

// For a directory the content is ignored and the size is written as 0.
struct ArchiveEntry {
  std::string path;
  std::string content;
  bool directory = false;
};

// A bzip2 tar archive of `entries`, written with libarchive.
void write_archive(const fs::path& file, const std::vector<ArchiveEntry>& entries) {
  struct archive* writer = archive_write_new();
  // Compression and format have to be chosen before the file is opened, because libarchive sets up
  // its output chain at that point.
  archive_write_add_filter_bzip2(writer);
  archive_write_set_format_pax_restricted(writer);
  ASSERT_EQ(archive_write_open_filename(writer, file.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, e.directory ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    // The size has to be set before the header is written: a tar header records it, and the data
    // that follows is limited to that length.
    archive_entry_set_size(entry, e.directory ? 0 : static_cast<la_int64_t>(e.content.size()));
    archive_write_header(writer, entry);
    if (!e.directory) archive_write_data(writer, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive and flushes the compressor, so the file is complete
  // before a test opens it for reading.
  archive_write_close(writer);
  archive_write_free(writer);
}

struct ExtractCase {
  const char* name;
  std::vector<ArchiveEntry> entries;
  std::string code;
  std::string extracted;  // content of staging/model.int8.onnx on success
};

TEST(LocalModel, ExtractTakesOnlyThePunctuationModelByItsName) {
  // A tar header starts with the entry's path, so in the bzip2 case the unpacked data itself
  // begins like compressed data. A reader that guesses its filters could try to decompress a
  // second time. The other rows fix the selection: a regular file is chosen by its last path
  // component, and the first match wins.
  const ExtractCase cases[] = {
      {"in a folder", {{"punct/README.md", "read me"}, {"punct/model.int8.onnx", "MODEL"}}, "", "MODEL"},
      {"at the top", {{"model.int8.onnx", "TOP"}}, "", "TOP"},
      {"first of two", {{"a/model.int8.onnx", "FIRST"}, {"b/model.int8.onnx", "SECOND"}}, "", "FIRST"},
      {"directory of that name skipped", {{"x/model.int8.onnx", "", true}, {"y/model.int8.onnx", "FILE"}}, "", "FILE"},
      {"outside paths ignored", {{"../../escape/model.int8.onnx", "UP"}}, "", "UP"},
      {"a first name that begins like a bzip2 stream",
       {{"BZh91AY&SY)/notes.txt", "x"}, {"punct/model.int8.onnx", "MODEL"}},
       "",
       "MODEL"},
      {"no model", {{"punct/model.onnx", "other"}}, "MODEL_PACKAGE_INVALID", ""},
  };
  for (const auto& c : cases) {
    TempFolder temp;
    const fs::path archive = temp.path() / "punct.tar.bz2";
    write_archive(archive, c.entries);
    // The staging folder lies three levels deep on purpose. An entry path with two upward steps,
    // followed from there, would end in temp/a/escape, which is still inside the folder searched
    // below, so a stray file would be found.
    const fs::path staging = temp.path() / "a" / "b" / "staging";
    fs::create_directories(staging);
    const std::atomic<bool> cancel{false};
    EXPECT_EQ(outcome([&] { local_asr::extract_punctuation(archive, staging, cancel); }), c.code) << c.name;
    std::vector<fs::path> written;
    for (const auto& entry : fs::recursive_directory_iterator(temp.path()))
      if (!entry.is_directory()) written.push_back(fs::relative(entry.path(), temp.path()));
    // The archive itself is the one file expected in every case. A failed extraction must add
    // nothing, not even a partly written model.
    std::vector<fs::path> expected{"punct.tar.bz2"};
    if (c.code.empty()) {
      expected.push_back("a/b/staging/model.int8.onnx");
      EXPECT_EQ(local_asr::test_package::file_bytes(staging / local_asr::kPunctuation), c.extracted) << c.name;
    }
    // Directory iteration has no fixed order, so both lists are sorted before they are compared.
    std::sort(written.begin(), written.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(written, expected) << c.name;  // nothing else reaches the disk
  }
}

TEST(LocalModel, ExtractStopsOnCancelAndOnAnArchiveItCannotRead) {
  TempFolder temp;
  const fs::path staging = temp.path();
  // The flag is already set and the archive is a good one, so the cancel code can only come from
  // the flag.
  std::atomic<bool> cancel{true};
  EXPECT_EQ(outcome([&] { local_asr::extract_punctuation(test_audio::kPunctuationArchive, staging, cancel); }),
            "MODEL_DOWNLOAD_CANCELLED");
  cancel = false;
  write_file(temp.path() / "plain.tar.bz2", "not an archive");
  // Only the fact of a failure is checked here, since the kind of error depends on how the archive
  // library rejects the file.
  EXPECT_NE(outcome([&] { local_asr::extract_punctuation(temp.path() / "plain.tar.bz2", staging, cancel); }), "");
  // The same staging folder is used a third time: neither the cancelled nor the failed attempt may
  // leave anything that hinders a later extraction.
  EXPECT_EQ(outcome([&] { local_asr::extract_punctuation(test_audio::kPunctuationArchive, staging, cancel); }), "");
  EXPECT_EQ(local_asr::test_package::file_bytes(staging / local_asr::kPunctuation),
            local_asr::test_package::file_bytes(kTonePackage / local_asr::kPunctuation));
}

}  // namespace
}  // namespace quorvel::local_asr
