// The local store: the one SQLite connection of the application and the record key that seals the
// private fields of its rows, opened once at start-up. A cheap-to-copy handle; every operation takes
// the store mutex for its own duration through lock(), and a nested lock() on the same thread stops
// the program (a programming error, never a deadlock). Opening failures throw quorvel::Failure.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/mutex.hpp"
#include "src/platform/app_dirs.hpp"
#include "src/platform/credential_cache.hpp"
#include "src/storage/sealed_blob.hpp"
#include "src/storage/sqlite.hpp"

namespace quorvel::storage {

inline constexpr std::string_view kDatabaseFile = "quorvel.sqlite3";
inline constexpr std::string_view kHistoryAudioFolder = "history-audio";

struct StoreLimits {
  int busy_timeout_ms = 5000;
};

struct StoreInner;

class LocalStore {
 public:
  // Exclusive use of the connection and the record key; the store mutex is held while this lives.
  class Locked {
   public:
    Locked(Locked&&) noexcept = default;
    ~Locked();

    Connection& db() const;
    const RecordKey& key() const;

   private:
    friend class LocalStore;
    Locked(StoreInner& inner, std::unique_lock<Mutex> lock);
    StoreInner* inner_;
    std::unique_lock<Mutex> lock_;
  };

  // Creates the data directory and history-audio (mode 0700 whatever the umask, existing ones narrowed;
  // a link in place of history-audio is refused), makes the database files 0600, excludes both
  // from backups, reads or creates the record key in "local-data-key-v1", opens the database with the
  // write-ahead log, secure delete and the busy timeout, creates the schema and seeds the onboarding
  // row (0 for a new database, 2 for one that existed). Codes: LOCAL_DATA_DIRECTORY_UNAVAILABLE,
  // LOCAL_DATA_DIRECTORY_CREATE_FAILED, the keychain read codes, LOCAL_DATA_KEYCHAIN_UNAVAILABLE,
  // LOCAL_DATA_KEY_INVALID, LOCAL_DATABASE_OPEN_FAILED, LOCAL_DATABASE_FAILED.
  static LocalStore open(const std::optional<platform::AppDirs>& dirs, CredentialCache& credentials,
                         const StoreLimits& limits = {});

  Locked lock() const;
  const std::filesystem::path& history_audio_dir() const { return *history_audio_; }

 private:
  LocalStore(std::shared_ptr<StoreInner> inner, std::shared_ptr<const std::filesystem::path> history_audio);

  std::shared_ptr<StoreInner> inner_;
  std::shared_ptr<const std::filesystem::path> history_audio_;
};

}  // namespace quorvel::storage
