/*
 * Wraps try-only locking of one shared mutex, so a conflict comes back at once as a failure or an
 * empty result.
 */
#include "src/storage/local_data_lock.hpp"

#include "base/failure.hpp"

namespace quorvel::storage {

LocalDataReadGuard local_data_shared(LocalDataLock& lock) {
  std::shared_lock hold(lock, std::try_to_lock);
  if (!hold.owns_lock()) throw Failure("LOCAL_DATA_BUSY");
  return LocalDataReadGuard(std::move(hold));
}

LocalDataReadGuard local_data_read(LocalDataLock& lock, const std::atomic<bool>& update_installing) {
  LocalDataReadGuard guard = local_data_shared(lock);
  // Checked with the shared hold already taken, so no exclusive holder can slip in before the
  // return; throwing releases the hold.
  if (update_installing.load(std::memory_order_acquire)) throw Failure("SESSION_BUSY");
  return guard;
}

std::optional<std::unique_lock<LocalDataLock>> try_local_data_exclusive(LocalDataLock& lock) {
  std::unique_lock hold(lock, std::try_to_lock);
  if (!hold.owns_lock()) return std::nullopt;
  return hold;
}

}  // namespace quorvel::storage
