// An in-memory keychain for tests: items live as long as the object; a whole-keychain lock and
// per-operation statuses can be injected to play the failures of a real keychain
// (not found, locked, interaction not allowed, user cancel, unavailable). Thread-safe.
#pragma once

#include <map>

#include "base/mutex.hpp"
#include "src/platform/keychain.hpp"

namespace quorvel::platform {

class MemoryKeychain final : public Keychain {
 public:
  enum class Op { Set, Get, Remove };

  KeychainStatus set(std::string_view name, std::span<const std::uint8_t> data, Interaction mode) override;
  KeychainRead get(std::string_view name, Interaction mode) override;
  KeychainStatus remove(std::string_view name) override;

  // A locked keychain answers kInteractionNotAllowed to non-interactive reads and writes; an
  // interactive call still succeeds, as if the user unlocked it at the prompt.
  void set_locked(bool locked);
  // Every later call of `op` answers `status` until cleared with std::nullopt.
  void fail(Op op, std::optional<KeychainStatus> status);

  // The stored item, bypassing locks and injected statuses.
  std::optional<std::vector<std::uint8_t>> item(std::string_view name) const;
  void put_item(std::string_view name, std::vector<std::uint8_t> data);
  // How many get/set/remove calls reached this keychain.
  int calls(Op op) const;

 private:
  mutable Mutex mutex_;
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> items_ QV_GUARDED_BY(mutex_);
  std::map<Op, KeychainStatus> failures_ QV_GUARDED_BY(mutex_);
  std::map<Op, int> calls_ QV_GUARDED_BY(mutex_);
  bool locked_ QV_GUARDED_BY(mutex_) = false;
};

}  // namespace quorvel::platform
