#include "src/storage/local_store.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/failure.hpp"
#include "base/posix_file.hpp"
#include "src/platform/backup_exclusion.hpp"

namespace quorvel::storage {
namespace {

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS local_entries (
  id TEXT PRIMARY KEY NOT NULL,
  kind TEXT NOT NULL,
  title_cipher BLOB NOT NULL,
  body_cipher BLOB NOT NULL,
  keyboard_enabled INTEGER NOT NULL DEFAULT 0,
  created_at_unix INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_local_entries_kind_created ON local_entries(kind, created_at_unix DESC);
CREATE TABLE IF NOT EXISTS local_settings (
  key TEXT PRIMARY KEY NOT NULL,
  value INTEGER NOT NULL
);
INSERT OR IGNORE INTO local_settings(key,value) VALUES('history_enabled',1);
)sql";

constexpr std::int64_t kOnboardingRequired = 0;
constexpr std::int64_t kOnboardingLegacy = 2;

// The folder itself 0700, whatever the umask.
void make_private_folder(const std::filesystem::path& path, posix::Link link) {
  try {
    posix::make_private_directory(path, 0700, link);
  } catch (const std::system_error& error) {
    const bool planted = error.code() == std::errc::too_many_symbolic_link_levels;
    throw Failure("LOCAL_DATA_DIRECTORY_CREATE_FAILED",
                  path.string() + ": " + (planted ? std::string("is a symbolic link") : std::string(error.what())));
  }
}

// The database and its write-ahead log and index are the user's alone, whatever the umask; SQLite
// creates the log and the index with the database file's mode.
void narrow_database_files(const std::filesystem::path& database) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    try {
      posix::set_file_mode(database.string() + suffix, 0600);
    } catch (const std::system_error& error) { throw Failure("LOCAL_DATABASE_OPEN_FAILED", error.what()); }
  }
}

RecordKey load_or_create_key(CredentialCache& credentials) {
  std::array<std::uint8_t, kRecordKeyBytes> bytes{};
  load_or_create_key_item(credentials, platform::kLocalDataKeyItem, platform::Interaction::Allowed,
                          {"LOCAL_DATA_KEY_INVALID", "LOCAL_DATA_KEYCHAIN_UNAVAILABLE"}, bytes);
  RecordKey key(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

Connection open_database(const std::filesystem::path& path, const StoreLimits& limits) {
  constexpr int kFlags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  try {
    auto db = Connection::open(path, kFlags);
    db.set_busy_timeout(limits.busy_timeout_ms);
    return db;
  } catch (const Failure& failure) { throw Failure("LOCAL_DATABASE_OPEN_FAILED", failure.detail()); }
}

bool settings_table_exists(Connection& db) {
  auto query = db.prepare("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='local_settings')");
  return query.step() && query.column_int(0) != 0;
}

}  // namespace

struct StoreInner {
  StoreInner(Connection connection, const RecordKey& record_key) : db(std::move(connection)), key(record_key) {}

  Mutex mutex;
  // The thread inside lock(), to stop a nested use instead of deadlocking.
  std::atomic<std::thread::id> owner{};
  Connection db QV_GUARDED_BY(mutex);
  RecordKey key QV_GUARDED_BY(mutex);
};

LocalStore::Locked::Locked(StoreInner& inner, std::unique_lock<Mutex> lock) : inner_(&inner), lock_(std::move(lock)) {
  inner_->owner.store(std::this_thread::get_id());
}

LocalStore::Locked::~Locked() {
  if (lock_.owns_lock()) inner_->owner.store(std::thread::id{});
}

// A Locked holds the store mutex for as long as it lives; the analysis cannot follow a hold that
// moves, so these two say it.
Connection& LocalStore::Locked::db() const QV_NO_THREAD_SAFETY_ANALYSIS { return inner_->db; }
const RecordKey& LocalStore::Locked::key() const QV_NO_THREAD_SAFETY_ANALYSIS { return inner_->key; }

LocalStore::LocalStore(std::shared_ptr<StoreInner> inner, std::shared_ptr<const std::filesystem::path> history_audio)
    : inner_(std::move(inner)), history_audio_(std::move(history_audio)) {}

LocalStore::Locked LocalStore::lock() const {
  if (inner_->owner.load() == std::this_thread::get_id()) {
    std::fputs("local store used again while this thread holds it\n", stderr);
    std::abort();
  }
  return Locked(*inner_, std::unique_lock(inner_->mutex));
}

LocalStore LocalStore::open(const std::optional<platform::AppDirs>& dirs, CredentialCache& credentials,
                            const StoreLimits& limits) {
  if (!dirs) throw Failure("LOCAL_DATA_DIRECTORY_UNAVAILABLE");
  // The user may keep the data folder elsewhere behind a link; inside it nothing is followed.
  make_private_folder(dirs->data, posix::Link::Followed);
  platform::exclude_from_backup(dirs->data);
  const auto history_audio = dirs->data / kHistoryAudioFolder;
  make_private_folder(history_audio, posix::Link::Refused);
  platform::exclude_from_backup(history_audio);

  RecordKey key = load_or_create_key(credentials);
  const auto database = dirs->data / kDatabaseFile;
  narrow_database_files(database);
  Connection db = open_database(database, limits);
  // A database made just now has the umask's mode; the log and the index below take this one.
  narrow_database_files(database);
  const bool existed = settings_table_exists(db);
  db.execute("PRAGMA journal_mode=WAL");
  db.execute("PRAGMA secure_delete=ON");
  // Sorts (the history list orders every sealed row) stay in memory instead of spilling to temporary files.
  db.execute("PRAGMA temp_store=MEMORY");
  db.execute(kSchema);

  LocalStore store(std::make_shared<StoreInner>(std::move(db), key),
                   std::make_shared<const std::filesystem::path>(history_audio));
  {
    const auto locked = store.lock();
    locked.db()
        .prepare("INSERT OR IGNORE INTO local_settings(key,value) VALUES('onboarding_v1',?1)")
        .bind(1, existed ? kOnboardingLegacy : kOnboardingRequired)
        .run();
  }
  return store;
}

}  // namespace quorvel::storage
