// The application-wide local-data lock: a read/write lock over local data as a whole that is only
// ever tried, never waited for. Readers (commands, the dictation start, input events) hold it
// shared through local_data_read; the clearing of local data and an update installation hold it
// exclusively. Lock order: this lock first, the store mutex inside store operations. Thread-safe.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace quorvel::storage {

using LocalDataLock = std::shared_mutex;

// A shared hold of the local-data lock, released when dropped.
class LocalDataReadGuard {
 public:
  explicit LocalDataReadGuard(std::shared_lock<LocalDataLock> hold) : hold_(std::move(hold)) {}

 private:
  std::shared_lock<LocalDataLock> hold_;
};

// Tries the lock shared: "LOCAL_DATA_BUSY" when it is held exclusively.
LocalDataReadGuard local_data_shared(LocalDataLock& lock);

// As local_data_shared, and "SESSION_BUSY" while an update is being installed.
LocalDataReadGuard local_data_read(LocalDataLock& lock, const std::atomic<bool>& update_installing);

// Tries the lock exclusively: nothing when any holder has it.
std::optional<std::unique_lock<LocalDataLock>> try_local_data_exclusive(LocalDataLock& lock);

}  // namespace quorvel::storage
