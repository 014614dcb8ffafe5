/*
 * Keeps items in a map and answers set, get and remove in one fixed order: take the mutex, count
 * the call, return an injected status if there is one, and only then look at the items. Set and
 * get also check the simulated lock between those last two steps. The item accessors skip all of
 * this, so a test can prepare or inspect contents without changing the counts.
 */
#include "src/platform/memory_keychain.hpp"

namespace quorvel::platform {

KeychainStatus MemoryKeychain::set(std::string_view name, std::span<const std::uint8_t> data, Interaction mode) {
  MutexLock lock(mutex_);
  // Counted before any early return, so calls that fail are included in calls().
  ++calls_[Op::Set];
  if (auto it = failures_.find(Op::Set); it != failures_.end()) return it->second;
  // An injected status has already won by this point, even on a locked keychain.
  if (locked_ && mode == Interaction::NotAllowed) return keychain_status::kInteractionNotAllowed;
  items_.insert_or_assign(std::string(name), std::vector<std::uint8_t>(data.begin(), data.end()));
  return keychain_status::kSuccess;
}

KeychainRead MemoryKeychain::get(std::string_view name, Interaction mode) {
  MutexLock lock(mutex_);
  ++calls_[Op::Get];
  if (auto it = failures_.find(Op::Get); it != failures_.end()) return {it->second, std::nullopt};
  if (locked_ && mode == Interaction::NotAllowed) return {keychain_status::kInteractionNotAllowed, std::nullopt};
  // The map's transparent comparator lets the lookup use the string_view without building a
  // string.
  const auto it = items_.find(name);
  if (it == items_.end()) return {keychain_status::kItemNotFound, std::nullopt};
  return {keychain_status::kSuccess, it->second};
}

KeychainStatus MemoryKeychain::remove(std::string_view name) {
  MutexLock lock(mutex_);
  ++calls_[Op::Remove];
  if (auto it = failures_.find(Op::Remove); it != failures_.end()) return it->second;
  // There is no interaction mode here, so a locked keychain still removes items.
  const auto it = items_.find(name);
  if (it == items_.end()) return keychain_status::kItemNotFound;
  items_.erase(it);
  return keychain_status::kSuccess;
}

void MemoryKeychain::set_locked(bool locked) {
  MutexLock lock(mutex_);
  locked_ = locked;
}

void MemoryKeychain::fail(Op op, std::optional<KeychainStatus> status) {
  MutexLock lock(mutex_);
  // A second status for the same operation replaces the first.
  if (status) failures_[op] = *status;
  else failures_.erase(op);
}

std::optional<std::vector<std::uint8_t>> MemoryKeychain::item(std::string_view name) const {
  MutexLock lock(mutex_);
  const auto it = items_.find(name);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void MemoryKeychain::put_item(std::string_view name, std::vector<std::uint8_t> data) {
  MutexLock lock(mutex_);
  items_.insert_or_assign(std::string(name), std::move(data));
}

int MemoryKeychain::calls(Op op) const {
  MutexLock lock(mutex_);
  const auto it = calls_.find(op);
  // Uses find because operator[] would insert an entry and cannot be called on a const map.
  return it == calls_.end() ? 0 : it->second;
}

}  // namespace quorvel::platform
