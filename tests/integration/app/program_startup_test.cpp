// The program's start-up as quorvel runs it (src/app/run), on a sandboxed home with an in-memory
// keychain and a recording stand-in for the window shell: the probe modes, the folder tree, the
// seeded settings rows, the start-up alerts and what an alert leaves untouched.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "src/app/dispatcher.hpp"
#include "src/app/run.hpp"
#include "src/platform/keychain.hpp"
#include "src/platform/memory_keychain.hpp"
#include "src/storage/data_folder_lock.hpp"
#include "tests/support/keychain_binding.hpp"
#include "tests/support/scoped_desktop.hpp"
#include "tests/support/stderr_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

// Runs the real start-up inside the test process and judges it by what it leaves behind. The
// fixture lends each test a temporary home, an in-memory keychain and a shell; start() hands them
// to run(), and the shell notes how far the start-up came: the claim, an alert, or its own run().
// A start that ends in an alert or a probe also returns 0, so the tests tell outcomes apart by
// alerts and ran, then read files, rows and keychain items directly. Tests that start twice use a
// fresh shell on the same home, so the second start meets what the first one left.
class RecordingShell final : public Shell {
 public:
  bool claim_instance(const std::vector<std::string>&) override {
    claimed = true;
    return primary;
  }
  ShellSurfaces surfaces(const fs::path& recordings) override {
    recordings_folder = recordings;
    return {};
  }
  void show_startup_alert(std::string_view code) override { alerts.emplace_back(code); }
  int run(CommandDispatcher& dispatcher, const RunHandlers&) override {
    ran = true;
    if (while_running) while_running();
    // One real command goes through the dispatcher while the program is up; the answer is kept
    // because the tests look at it only after run() has returned.
    dispatcher.dispatch("get_history_enabled", "{}", [this](commands::Answer answer) { first_answer = answer; });
    return 0;
  }

  // Called from inside run(), for checks that need the program's files while it still has them
  // open.
  std::function<void()> while_running;
  // Set to false to make claim_instance report that another instance already runs.
  bool primary = true;
  bool claimed = false;
  bool ran = false;
  fs::path recordings_folder;
  std::vector<std::string> alerts;
  // Stays empty when the start-up never reached run(), so test it before dereferencing.
  std::optional<commands::Answer> first_answer;
};

// Sets an environment variable for one scope; a null value makes sure it is unset instead. The
// destructor unsets it and does not bring back an earlier value. Only the pointer to the name is
// kept, so the name must outlive the object, as a literal does.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedVariable() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// The permission bits with setuid, setgid and sticky included, so a comparison with 0700 also
// fails on a stray special bit. A path that cannot be read gives 0, which matches none of the
// expected modes.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// The stored value as text, whatever its column type: the integer 1 reads as "1", a JSON document
// as itself. Opening read-only keeps the check from creating a database that the start-up did not
// make. No row, or no readable table, gives nullopt.
std::optional<std::string> setting_row(const fs::path& database, const char* key) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* query = nullptr;
  sqlite3_prepare_v2(db, "SELECT CAST(value AS TEXT) FROM local_settings WHERE key=?1", -1, &query, nullptr);
  sqlite3_bind_text(query, 1, key, -1, SQLITE_STATIC);
  std::optional<std::string> value;
  // Copied into the string here because SQLite's text pointer is no longer valid once the
  // statement is finalized.
  if (sqlite3_step(query) == SQLITE_ROW) value = reinterpret_cast<const char*>(sqlite3_column_text(query, 0));
  sqlite3_finalize(query);
  sqlite3_close(db);
  return value;
}

// Runs SQL on the database behind the program's back, creating the file if there is none. A failed
// ASSERT leaves only this function, so the calling test still goes on.
void execute(const fs::path& database, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

class ProgramStartup : public ::testing::Test {
 protected:
  ProgramStartup() { bind_keychain(keychain); }
  // The body runs before the members are destroyed, so the keychain is unbound and the log sinks
  // are dropped while the temporary home still exists.
  ~ProgramStartup() override {
    bind_keychain(nullptr);
    log::set_sinks({});
  }

  // Only HOME is answered and any other variable reads as unset, so the folders land under the
  // temporary home whatever the real environment says.
  platform::AppDirs dirs() const {
    return *platform::AppDirs::from_variables([this](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "HOME") return home.path().string();
      return std::nullopt;
    });
  }
  fs::path database() const { return dirs().data / "quorvel.sqlite3"; }

  // Passing nullopt stands for a user whose folders cannot be worked out. The service address is
  // on loopback, so no request leaves the machine.
  int start(std::optional<platform::AppDirs> where) {
    RunConfig config;
    config.dirs = std::move(where);
    config.service.origin = "http://127.0.0.1:9";
    config.input_path = false;
    return run(shell, std::move(config));
  }
  int start() { return start(dirs()); }

  // Only the length matters to the tests: 32 bytes are accepted as a key, 16 are refused.
  void store_key(std::size_t bytes) {
    keychain->put_item(platform::kLocalDataKeyItem, std::vector<std::uint8_t>(bytes, 0x5a));
  }

  // Declared first and so destroyed last, after the keychain and the shell.
  TempDir home;
  std::shared_ptr<platform::MemoryKeychain> keychain = std::make_shared<platform::MemoryKeychain>();
  RecordingShell shell;
};

TEST_F(ProgramStartup, AFirstStartMakesThePrivateTreeSeedsTheSettingsAndServesTheFirstCommand) {
  ASSERT_EQ(start(), 0);
  EXPECT_TRUE(shell.claimed);
  EXPECT_TRUE(shell.alerts.empty());
  ASSERT_TRUE(shell.ran);
  EXPECT_EQ(mode_of(dirs().data / "history-audio"), 0700u);
  EXPECT_EQ(shell.recordings_folder, dirs().data / "history-audio");
  EXPECT_TRUE(fs::is_regular_file(database()));
  EXPECT_EQ(setting_row(database(), "history_enabled"), "1");
  // A fresh store gets 0 here; one from an earlier installation gets 2, as the legacy test shows.
  EXPECT_EQ(setting_row(database(), "onboarding_v1"), "0");
  EXPECT_EQ(keychain->item(platform::kLocalDataKeyItem)->size(), 32u);
  EXPECT_TRUE(keychain->item(platform::kDeviceRegistrationItem).has_value());
  ASSERT_TRUE(shell.first_answer);
  EXPECT_TRUE(shell.first_answer->ok);
  EXPECT_EQ(json::write(shell.first_answer->value), "true");
  // The log folder and its file are the user's alone, and the start is in it.
  EXPECT_EQ(mode_of(dirs().logs), 0700u);
  EXPECT_EQ(mode_of(dirs().logs / "quorvel.log"), 0600u);
}

// The data folder, the caches' recordings folder and the database with its log and index were made
// with the umask's modes (0755 and 0644 as usual), readable by every user of the machine.
TEST_F(ProgramStartup, TheLocalDataIsTheUsersAloneWhateverTheUmaskAndAnEarlierRunsIsNarrowed) {
  const fs::path recordings = dirs().cache / "protected-audio";
  std::vector<std::pair<fs::path, mode_t>> seen;
  // The modes are taken while the program runs because SQLite normally deletes the -wal and -shm
  // files when the last connection closes.
  shell.while_running = [&] {
    for (const fs::path& path : {dirs().data, dirs().data / "history-audio", dirs().cache, recordings, database(),
                                 fs::path(database().string() + "-wal"), fs::path(database().string() + "-shm")})
      seen.emplace_back(path, mode_of(path));
  };
  const auto expect_private = [&](const char* label) {
    // Seven paths are listed above; an empty list would mean the shell never ran and the loop
    // below checked nothing.
    ASSERT_EQ(seen.size(), 7u) << label;
    // The kind of path is looked up after the run. A -wal file already gone is not a directory, so
    // it is still held to 0600.
    for (const auto& [path, mode] : seen)
      EXPECT_EQ(mode, fs::is_directory(path) ? 0700u : 0600u) << label << ": " << path;
    // Without this the next start would add to the old entries and the count would be 14.
    seen.clear();
  };

  // With nothing masked, a file made with default modes would show up as open to others, so only
  // modes the program sets itself can pass.
  const mode_t before = ::umask(0);
  ASSERT_EQ(start(), 0);
  expect_private("a first start with umask 0");

  // What an earlier run left open to others is narrowed by the next start.
  for (const fs::path& folder : {dirs().data, dirs().cache, recordings}) fs::permissions(folder, fs::perms::all);
  // This makes the database 0646, which the next start must bring back to 0600.
  fs::permissions(database(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::others_read | fs::perms::others_write);
  ::umask(022);
  RecordingShell again;
  // The copied function still fills the same list, so expect_private works for both starts.
  again.while_running = shell.while_running;
  RunConfig config;
  config.dirs = dirs();
  config.service.origin = "http://127.0.0.1:9";
  config.input_path = false;
  ASSERT_EQ(run(again, std::move(config)), 0);
  ::umask(before);
  expect_private("the next start");
}

TEST_F(ProgramStartup, AStoreFromAnEarlierInstallationIsSeededAsLegacyAndKeepsItsRows) {
  // SQLite creates a missing file but not its folder.
  fs::create_directories(dirs().data);
  store_key(32);
  execute(database(),
          "CREATE TABLE local_settings (key TEXT PRIMARY KEY NOT NULL, value INTEGER NOT NULL);"
          "INSERT INTO local_settings VALUES('history_enabled',0);");
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(setting_row(database(), "onboarding_v1"), "2");
  // The default is 1, so a 0 here shows that seeding left the existing row alone.
  EXPECT_EQ(setting_row(database(), "history_enabled"), "0");
}

TEST_F(ProgramStartup, AKeyOfSixteenBytesShowsTheKeychainAlertAndStaysAsItWas) {
  store_key(16);
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(shell.alerts, std::vector<std::string>{"KEYCHAIN_UNAVAILABLE"});
  EXPECT_FALSE(shell.ran);
  // Still 16 bytes: the unusable key was not replaced by a new one, which would have lost whatever
  // it protects.
  EXPECT_EQ(keychain->item(platform::kLocalDataKeyItem)->size(), 16u);
}

// A plain file in the way stops folder creation even for root, where taking away permissions would
// not.
TEST_F(ProgramStartup, ADataFolderThatCannotBeMadeShowsTheStorageAlert) {
  // A plain file where the folder's parent should be.
  fs::create_directories(home.path() / ".local");
  { std::ofstream(home.path() / ".local" / "share") << "x"; }
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(shell.alerts, std::vector<std::string>{"LOCAL_STORAGE_UNAVAILABLE"});
  EXPECT_FALSE(shell.ran);
}

TEST_F(ProgramStartup, NoHomeShowsTheStorageAlert) {
  ASSERT_EQ(start(std::nullopt), 0);
  EXPECT_EQ(shell.alerts, std::vector<std::string>{"LOCAL_STORAGE_UNAVAILABLE"});
}

TEST_F(ProgramStartup, StoredDeviceCredentialsThatDoNotParseShowTheKeychainAlert) {
  // The text after the closing brace makes the whole invalid, although the object alone is
  // well-formed JSON.
  const std::string stored = R"({"installation_id":"x"} trailing)";
  keychain->put_item(platform::kDeviceRegistrationItem, std::vector<std::uint8_t>(stored.begin(), stored.end()));
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(shell.alerts, std::vector<std::string>{"KEYCHAIN_UNAVAILABLE"});
}

// Used to be replaced by the defaults at the next save; now the start ends in the alert and the
// stored text stays for the user to recover.
TEST_F(ProgramStartup, AnUnreadableSettingsDocumentShowsTheAlertAndIsNeverReplaced) {
  // The first start creates the schema and shows that this home starts without an alert, so the
  // second start's alert comes from the damaged row.
  ASSERT_EQ(start(), 0);
  ASSERT_TRUE(shell.alerts.empty());
  execute(database(), "INSERT OR REPLACE INTO local_settings(key,value) VALUES('dictation_settings','{not json')");
  // The first shell already has ran set, so the second start needs its own record.
  RecordingShell second;
  RunConfig config;
  config.dirs = dirs();
  config.service.origin = "http://127.0.0.1:9";
  config.input_path = false;
  ASSERT_EQ(run(second, std::move(config)), 0);
  EXPECT_EQ(second.alerts, std::vector<std::string>{"LOCAL_STORAGE_UNAVAILABLE"});
  EXPECT_FALSE(second.ran);
  EXPECT_EQ(setting_row(database(), "dictation_settings"), "{not json");
}

// A damaged file-task row never blocks the start and is never rewritten: a later version may read it.
TEST_F(ProgramStartup, AFileTaskRowThatDoesNotOpenDoesNotStopTheStartAndStaysAsStored) {
  ASSERT_EQ(start(), 0);
  execute(database(),
          "INSERT INTO local_entries(id,kind,title_cipher,body_cipher,keyboard_enabled,created_at_unix) "
          "VALUES('7d0c5a52-0f8e-4d0f-9a53-52b1b5b3c2a1','file_task_v1',X'01',X'0102030405',0,1)");
  RecordingShell second;
  RunConfig config;
  config.dirs = dirs();
  config.service.origin = "http://127.0.0.1:9";
  config.input_path = false;
  ASSERT_EQ(run(second, std::move(config)), 0);
  EXPECT_TRUE(second.alerts.empty());
  EXPECT_TRUE(second.ran);
  // Read over a connection of its own, since setting_row looks only at local_settings.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(database().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* query = nullptr;
  sqlite3_prepare_v2(db, "SELECT hex(body_cipher) FROM local_entries WHERE kind='file_task_v1'", -1, &query, nullptr);
  ASSERT_EQ(sqlite3_step(query), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(query, 0)), "0102030405");
  sqlite3_finalize(query);
  sqlite3_close(db);
}

TEST_F(ProgramStartup, ASecondInstanceTouchesNothing) {
  shell.primary = false;
  ASSERT_EQ(start(), 0);
  EXPECT_FALSE(fs::exists(dirs().data));
  EXPECT_FALSE(shell.ran);
  // The two counts are added, so 0 means neither a read nor a write reached the keychain.
  EXPECT_EQ(keychain->calls(platform::MemoryKeychain::Op::Get) + keychain->calls(platform::MemoryKeychain::Op::Set), 0);
}

// The single instance rests on the data folder's lock: a program that finds its folder held (by a
// quorvel-invoke, or an instance no session bus could reach) ends in the alert before it reads the
// keychain, the database or anything else there.
TEST_F(ProgramStartup, AFolderAnotherProcessHoldsShowsTheStorageAlertAndIsLeftAlone) {
  // Kept in a named variable so that the folder stays held until the test ends, through the whole
  // start.
  const storage::DataFolderLock held = storage::DataFolderLock::acquire(dirs().data);
  ASSERT_EQ(start(), 0);
  // The claim succeeded, so it is the held folder and not the instance check that stops this
  // start.
  EXPECT_TRUE(shell.claimed);
  EXPECT_EQ(shell.alerts, std::vector<std::string>{"LOCAL_STORAGE_UNAVAILABLE"});
  EXPECT_FALSE(shell.ran);
  EXPECT_FALSE(fs::exists(database()));
  EXPECT_EQ(keychain->calls(platform::MemoryKeychain::Op::Get) + keychain->calls(platform::MemoryKeychain::Op::Set), 0);
}

// One pair of variable values and what the start-up should do with it; a null value leaves that
// variable unset.
struct ProbeCase {
  const char* target;
  const char* keychain;
  bool starts;          // the start-up went on to the shell
  bool keychain_lines;  // the keychain probe printed its lines
};

TEST_F(ProgramStartup, ProbeModesRunOnlyForExactlyOneAndTheTargetProbeComesFirst) {
  const ProbeCase cases[] = {
      {nullptr, "1", false, true},  {nullptr, "true", true, false},  // any other value is ignored
      {nullptr, " 1", true, false}, {"1", "1", false, false},        // only the target probe runs
      {"01", nullptr, true, false},
  };
  for (const auto& c : cases) {
    TempDir own_home;
    RecordingShell own_shell;
    // Both variables are set before the platform below is built over them, and it is destroyed
    // before they are unset.
    const ScopedVariable target("QUORVEL_TARGET_PROBE_ONLY", c.target);
    const ScopedVariable probe("QUORVEL_KEYCHAIN_PROBE_ONLY", c.keychain);
    const native::ScopedPlatform native_platform;  // the start-up's, over the variables set
    const auto where = *platform::AppDirs::from_variables([&](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "HOME") return own_home.path().string();
      return std::nullopt;
    });
    // Declared outside the capture's scope so the lines can be checked after the capture has
    // ended.
    std::string printed;
    {
      StderrCapture captured;
      RunConfig config;
      config.dirs = where;
      config.service.origin = "http://127.0.0.1:9";
      config.input_path = false;
      ASSERT_EQ(run(own_shell, std::move(config)), 0);
      for (const auto& line : captured.lines()) printed += line + "\n";
    }
    const std::string label = std::string(c.target ? c.target : "-") + "/" + (c.keychain ? c.keychain : "-");
    EXPECT_EQ(own_shell.ran, c.starts) << label;
    // A probe run must not even create the data folder, so the folder exists exactly when the
    // start-up went on to the shell.
    EXPECT_EQ(fs::exists(where.data), c.starts) << label;
    EXPECT_EQ(printed.find("[quorvel-p0] probe item=localData") != std::string::npos, c.keychain_lines) << label;
    // Dropped in each round, before this case's temporary home is removed.
    log::set_sinks({});
  }
}

TEST_F(ProgramStartup, TheBuildLineIsWrittenOnlyWithTheSwitchExactlyOne) {
  for (const char* value : {"1", "true", "0"}) {
    TempDir own_home;
    RecordingShell own_shell;
    const ScopedVariable diagnostics("QUORVEL_P0_DIAGNOSTICS", value);
    std::string printed;
    {
      StderrCapture captured;
      RunConfig config;
      config.dirs = *platform::AppDirs::from_variables([&](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "HOME") return own_home.path().string();
        return std::nullopt;
      });
      config.service.origin = "http://127.0.0.1:9";
      config.input_path = false;
      ASSERT_EQ(run(own_shell, std::move(config)), 0);
      for (const auto& line : captured.lines()) printed += line + "\n";
    }
    std::size_t lines = 0;
    // Counts the occurrences instead of looking for one, so a build line written twice fails as
    // well.
    for (std::size_t at = printed.find("[quorvel-p0] build="); at != std::string::npos;
         at = printed.find("[quorvel-p0] build=", at + 1))
      ++lines;
    EXPECT_EQ(lines, std::string_view(value) == "1" ? 1u : 0u) << value;
    if (std::string_view(value) == "1")
      EXPECT_NE(printed.find(" gateway=http://127.0.0.1:9\n"), std::string::npos) << printed;
    log::set_sinks({});
  }
}

}  // namespace
}  // namespace quorvel::testing
