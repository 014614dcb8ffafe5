// The log file: private modes whatever the umask, a size that never passes its bound, and records
// that carry their UTC time stamp, target and level.
#include "src/diagnostics/log_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "base/failure.hpp"
#include "base/log.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

// Gives 0 when stat fails, a mode no test expects, so a missing path fails the comparison. The
// mask drops the file type and keeps the permission, setuid, setgid and sticky bits.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

std::string read(const fs::path& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

class LogFile : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the sinks are gone by the time the scratch folder
  // is.
  ~LogFile() override { log::set_sinks({}); }
  TempDir scratch;
  // Built from scratch, which must therefore be declared first. Neither of the two lower folders
  // exists yet.
  fs::path folder = scratch.path() / "state" / "com.halvenmoor.Quorvel";
};

TEST_F(LogFile, FolderAndFileArePrivateWhateverTheUmask) {
  // A umask of 0 removes no bits, so the modes seen below come from the code under test alone. It
  // applies to the whole process and is put back before the checks.
  const mode_t previous = ::umask(0);
  diagnostics::open_log_file(folder);
  log::info("log_mode_probe");
  ::umask(previous);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "quorvel.log"), 0600u);
}

TEST_F(LogFile, AnExistingFolderIsNarrowedAndALinkInItsPlaceIsRefused) {
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::all);
  diagnostics::open_log_file(folder);
  EXPECT_EQ(mode_of(folder), 0700u);

  const fs::path elsewhere = scratch.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::permissions(elsewhere, fs::perms::all);
  const fs::path linked = scratch.path() / "linked";
  fs::create_directory_symlink(elsewhere, linked);
  EXPECT_THROW(diagnostics::open_log_file(linked), Failure);
  // The target keeps its wide mode, which shows that the link was refused before anything was
  // changed through it.
  EXPECT_EQ(mode_of(elsewhere), 0777u);
}

TEST_F(LogFile, RecordsCarryUtcTimeTargetAndLevel) {
  diagnostics::open_log_file(folder);
  log::warn("history_recovery_failure", {}, "LOCAL_HISTORY_INVALID");
  // A debug record must reach the file as well.
  log::write(log::Level::Debug, "debug_record", {});
  const std::string text = read(folder / "quorvel.log");
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[quorvel\]\[warning\] )"
                                                 R"(history_recovery_failure code=LOCAL_HISTORY_INVALID\n)")))
      << text;
  EXPECT_NE(text.find("[quorvel][debug] debug_record"), std::string::npos) << text;
}

TEST_F(LogFile, TheFileNeverPassesItsBoundAndKeepsTheNewestRecords) {
  diagnostics::open_log_file(folder);
  const fs::path file = folder / "quorvel.log";
  std::uintmax_t largest = 0;
  // 3000 records with 40 bytes of padding are over 120000 bytes, three times the bound, so the
  // file has to shed old records on the way. The size is taken after each write because a final
  // check would miss a brief excess.
  for (int i = 0; i < 3000; ++i) {
    log::info("filler_record", {{"index", std::to_string(i)}, {"padding", std::string(40, 'x')}});
    largest = std::max(largest, fs::file_size(file));
  }
  log::info("one_long_record", {{"value", std::string(100000, 'y')}});  // cut, never past the bound
  largest = std::max(largest, fs::file_size(file));
  log::info("last_record");
  EXPECT_LE(largest, 40000u);
  EXPECT_NE(read(file).find("last_record"), std::string::npos);
  EXPECT_FALSE(fs::exists(folder / "quorvel.1.log"));  // one file is kept
}

}  // namespace
}  // namespace quorvel::testing
