#include "src/storage/local_store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <fstream>
#include <functional>
#include <map>

#include "base/failure.hpp"
#include "tests/support/failure_of.hpp"
#include "tests/support/store_fixture.hpp"

namespace quorvel::storage {
namespace {

using testing::StoreTest;
namespace status = platform::keychain_status;

std::map<std::string, std::string> settings_rows(Connection& db) {
  std::map<std::string, std::string> rows;
  // The cast lets integer values be compared as text, so a stored 1 reads as "1".
  auto query = db.prepare("SELECT key, CAST(value AS TEXT) FROM local_settings");
  while (query.step()) rows[query.column_text(0)] = query.column_text(1);
  return rows;
}

std::string schema_text(Connection& db) {
  std::string text;
  // SQLite keeps a NULL sql for the indexes it makes itself for keys, and joining NULL to text
  // gives NULL, so IFNULL keeps those rows in the listing. Ordering by name makes two listings
  // comparable.
  auto query = db.prepare("SELECT type || ' ' || name || ' ' || IFNULL(sql, '') FROM sqlite_master ORDER BY name");
  while (query.step()) text += query.column_text(0) + "\n";
  return text;
}

std::string pragma(Connection& db, std::string_view name) {
  auto query = db.prepare("PRAGMA " + std::string(name));
  return query.step() ? query.column_text(0) : "";
}

// Reaches the file without the store's own setup. The flags create a missing file but not a
// missing folder, so the caller makes the folder first.
Connection open_plain(const std::filesystem::path& path) {
  return Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

// The value of the backup-exclusion attribute, or nothing when the folder does not carry it.
std::optional<std::string> backup_attribute(const std::filesystem::path& path) {
  char value[64];
  const ssize_t size = ::getxattr(path.c_str(), "user.xdg.robots.backup", value, sizeof value);
  if (size < 0) return std::nullopt;
  // getxattr reports a length and adds no terminating zero, so the string is built from exactly
  // that many bytes. A value over 64 bytes makes the call fail and reads as absent.
  return std::string(value, static_cast<std::size_t>(size));
}

// Whether the file system under `dir` keeps user extended attributes at all.
bool user_attributes_supported(const std::filesystem::path& dir) {
  // The attribute goes on a throwaway folder, which leaves `dir` itself unmarked.
  const auto probe = dir / "xattr-probe";
  std::filesystem::create_directory(probe);
  const bool supported = ::setxattr(probe.c_str(), "user.quorvel-test", "1", 1, 0) == 0;
  std::filesystem::remove(probe);
  return supported;
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: a
  // folder with 040700 gives 0700.
  return info.st_mode & 07777;
}

class LocalStoreOpen : public StoreTest {};

TEST_F(LocalStoreOpen, FirstOpenCreatesTheTreeTheDatabaseAndItsPragmas) {
  const auto store = open_store();
  EXPECT_TRUE(std::filesystem::is_regular_file(database_path()));
  EXPECT_EQ(store.history_audio_dir(), dirs().data / "history-audio");
  EXPECT_EQ(dirs().data, home.path() / ".local/share/com.halvenmoor.Quorvel");
  EXPECT_EQ(mode_of(store.history_audio_dir()), 0700u);

  const auto locked = store.lock();
  EXPECT_EQ(pragma(locked.db(), "journal_mode"), "wal");
  // secure_delete and busy_timeout belong to a connection, not to the file, so they have to be
  // read through the store's own connection; a second one would show its own values.
  EXPECT_EQ(pragma(locked.db(), "secure_delete"), "1");
  EXPECT_EQ(pragma(locked.db(), "busy_timeout"), "5000");
  EXPECT_EQ(settings_rows(locked.db()),
            (std::map<std::string, std::string>{{"history_enabled", "1"}, {"onboarding_v1", "0"}}));
  EXPECT_NE(schema_text(locked.db()).find("index idx_local_entries_kind_created"), std::string::npos);
  // The keychain was empty before, so this item was created by the opening.
  EXPECT_EQ(keychain->item("local-data-key-v1")->size(), 32u);
}

// The onboarding row tells a new database (0) from an install that predates onboarding (2).
TEST_F(LocalStoreOpen, SeedsOnboardingByWhetherTheSettingsTableExisted) {
  struct Case {
    const char* name;
    std::string_view before;  // SQL run on the file before the first open; empty: no file
    std::string onboarding;
  };
  // "SELECT 1" creates the file but no table, so that case still counts as new and gets 0. A
  // settings table without the row gives 2, and a row that is already there keeps its value 1.
  const Case cases[] = {
      {"new database", "", "0"},
      {"empty file", "SELECT 1", "0"},
      {"settings without the row", "CREATE TABLE local_settings(key TEXT PRIMARY KEY NOT NULL, value INTEGER NOT NULL)",
       "2"},
      {"row already completed",
       "CREATE TABLE local_settings(key TEXT PRIMARY KEY NOT NULL, value INTEGER NOT NULL);"
       "INSERT INTO local_settings VALUES('onboarding_v1',1)",
       "1"},
  };
  for (const auto& c : cases) {
    // Declared before the store, so the store closes first and the folder is removed after it.
    // Setting home_override moves dirs() and database_path() to this folder, giving each case its
    // own database.
    testing::TempDir fresh;
    home_override = fresh.path();
    if (!c.before.empty()) {
      std::filesystem::create_directories(dirs().data);
      open_plain(database_path()).execute(c.before);
    }
    const auto store = open_store();
    // The unnamed lock lives to the end of the full expression, so the connection stays usable
    // while the rows are read.
    EXPECT_EQ(settings_rows(store.lock().db())["onboarding_v1"], c.onboarding) << c.name;
  }
}

TEST_F(LocalStoreOpen, ReopeningChangesNothing) {
  std::string schema_before;
  {
    const auto store = open_store();
    const auto locked = store.lock();
    // Moves a seeded setting off its default of 1. If a second opening wrote the defaults again,
    // the 0 expected below would be lost.
    locked.db().execute("UPDATE local_settings SET value=0 WHERE key='history_enabled'");
    schema_before = schema_text(locked.db());
  }
  const auto key_before = keychain->item("local-data-key-v1");
  const auto store = open_store();
  const auto locked = store.lock();
  EXPECT_EQ(schema_text(locked.db()), schema_before);
  EXPECT_EQ(settings_rows(locked.db()),
            (std::map<std::string, std::string>{{"history_enabled", "0"}, {"onboarding_v1", "0"}}));
  EXPECT_EQ(keychain->item("local-data-key-v1"), key_before);
}

TEST_F(LocalStoreOpen, ARecordKeyOfTheWrongLengthFailsAndModifiesNothing) {
  // One byte too few, one too many, and none. The empty item matters because it must count as a
  // damaged key, not as a missing one that may be replaced.
  for (const std::size_t length : {31u, 33u, 0u}) {
    testing::TempDir fresh;
    home_override = fresh.path();
    const std::vector<std::uint8_t> stored(length, 0xab);
    keychain->put_item("local-data-key-v1", stored);
    EXPECT_EQ(testing::code_of([&] { open_store(); }), "LOCAL_DATA_KEY_INVALID") << length;
    EXPECT_EQ(keychain->item("local-data-key-v1"), stored);
    EXPECT_FALSE(std::filesystem::exists(database_path()));
  }
}

TEST_F(LocalStoreOpen, KeychainFailuresEndTheOpeningWithTheirCodes) {
  struct Case {
    platform::MemoryKeychain::Op op;
    platform::KeychainStatus status;
    std::string_view code;
  };
  // The Get cases fail while the key is looked up. In the Set case the lookup works and finds
  // nothing, and saving the newly made key fails, which has a code of its own.
  const Case cases[] = {
      {platform::MemoryKeychain::Op::Get, status::kUserCancelled, "KEYCHAIN_AUTH_CANCELLED"},
      {platform::MemoryKeychain::Op::Get, status::kAuthFailed, "KEYCHAIN_AUTH_FAILED"},
      {platform::MemoryKeychain::Op::Get, status::kInteractionNotAllowed, "KEYCHAIN_INTERACTION_NOT_ALLOWED"},
      {platform::MemoryKeychain::Op::Get, status::kNotAvailable, "KEYCHAIN_UNAVAILABLE"},
      {platform::MemoryKeychain::Op::Set, status::kNotAvailable, "LOCAL_DATA_KEYCHAIN_UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    keychain->fail(c.op, c.status);
    EXPECT_EQ(testing::code_of([&] { open_store(); }), c.code);
    // Clears the failure before the next case; a Get failure left in place would end the last
    // opening before it reached Set.
    keychain->fail(c.op, std::nullopt);
    EXPECT_FALSE(keychain->item("local-data-key-v1"));
    EXPECT_FALSE(std::filesystem::exists(database_path()));
  }
}

TEST_F(LocalStoreOpen, DirectoryAndDatabaseFailuresHaveTheirCodes) {
  EXPECT_EQ(testing::code_of([&] { LocalStore::open(std::nullopt, *credentials); }),
            "LOCAL_DATA_DIRECTORY_UNAVAILABLE");

  std::filesystem::create_directories(home.path() / ".local");
  // The unnamed stream closes at the end of this statement and leaves a regular file, so no folder
  // can be created beneath that path.
  std::ofstream(home.path() / ".local/share") << "a file where a folder belongs";
  EXPECT_EQ(testing::code_of([&] { open_store(); }), "LOCAL_DATA_DIRECTORY_CREATE_FAILED");

  std::filesystem::remove(home.path() / ".local/share");
  // A folder stands where the database file belongs. The data folder above it now exists, so the
  // opening gets past the directories and fails in SQLite.
  std::filesystem::create_directories(database_path());
  EXPECT_EQ(testing::code_of([&] { open_store(); }), "LOCAL_DATABASE_OPEN_FAILED");
}

TEST_F(LocalStoreOpen, HistoryAudioWithAWiderModeIsNarrowedTo0700) {
  const auto folder = dirs().data / "history-audio";
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  open_store();
  EXPECT_EQ(mode_of(folder), 0700u);
}

// Opening used to follow a history-audio link and set the mode of the folder it pointed to.
TEST_F(LocalStoreOpen, AHistoryAudioLinkIsRefusedAndItsTargetKeepsItsMode) {
  const testing::TempDir elsewhere;
  const auto canary = elsewhere.path() / "canary";
  std::filesystem::create_directories(canary);
  ::chmod(canary.c_str(), 0755);
  const auto link = dirs().data / "history-audio";
  std::filesystem::create_directories(dirs().data);

  struct Case {
    const char* name;
    std::filesystem::path target;
  };
  const Case cases[] = {{"link to a folder", canary}, {"dangling link", elsewhere.path() / "missing"}};
  for (const auto& c : cases) {
    // Removes the link itself, never its target, so the next case can put its own link there. On
    // the first pass there is nothing to remove.
    std::filesystem::remove(link);
    std::filesystem::create_directory_symlink(c.target, link);
    EXPECT_EQ(testing::code_of([&] { open_store(); }), "LOCAL_DATA_DIRECTORY_CREATE_FAILED") << c.name;
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << c.name;
    EXPECT_EQ(mode_of(canary), 0755u) << c.name;
    // Creating the folder through the dangling link would have made "missing" appear.
    EXPECT_FALSE(std::filesystem::exists(elsewhere.path() / "missing")) << c.name;
  }
}

// The store used to leave the data folder and history-audio in backups.
TEST_F(LocalStoreOpen, ExcludesTheDataFolderAndHistoryAudioFromBackups) {
  if (!user_attributes_supported(home.path()))
    GTEST_SKIP() << "the file system of " << home.path() << " refuses user extended attributes";
  const auto store = open_store();
  // For this attribute "false" tells backup tools to leave the folder out.
  EXPECT_EQ(backup_attribute(dirs().data), "false");
  EXPECT_EQ(backup_attribute(store.history_audio_dir()), "false");
}

TEST_F(LocalStoreOpen, ANestedLockOnOneThreadStopsTheProgram) {
  const auto store = open_store();
  // The block runs in a child process, so the stop does not end the test run. The child must die
  // and its error output must contain the given text.
  EXPECT_DEATH(
      {
        const auto outer = store.lock();
        const auto inner = store.lock();
      },
      "local store used again");
}

}  // namespace
}  // namespace quorvel::storage
