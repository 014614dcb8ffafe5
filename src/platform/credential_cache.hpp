// The credential cache: every keychain read, write and deletion of the application passes through
// it. It keeps the items read or written successfully in this process (never a missing item or a
// failure) and holds its mutex around every native keychain call, so keychain access is serialised.
// Thread-safe; call off the main thread (an interactive read may wait for a prompt). The start-up
// makes one per process and hands it to everything that touches the keychain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.hpp"
#include "src/platform/keychain.hpp"

namespace quorvel {

// Overwrites `size` bytes at `data` in a way the compiler cannot leave out.
void wipe_secret(void* data, std::size_t size) noexcept;

// Hands memory back to `Base` only after overwriting it, so that every buffer a secret ever lived in
// (the owner's last one and those it outgrew) is wiped when released.
template <class T, class Base = std::allocator<T>>
class WipingAllocator {
 public:
  using value_type = T;
  template <class U>
  struct rebind {
    using other = WipingAllocator<U, typename std::allocator_traits<Base>::template rebind_alloc<U>>;
  };

  WipingAllocator() = default;
  template <class U, class B>
  WipingAllocator(const WipingAllocator<U, B>& other) noexcept : base_(other.base()) {}

  T* allocate(std::size_t n) { return std::allocator_traits<Base>::allocate(base_, n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe_secret(p, n * sizeof(T));
    std::allocator_traits<Base>::deallocate(base_, p, n);
  }
  const Base& base() const { return base_; }

  friend bool operator==(const WipingAllocator& a, const WipingAllocator& b) { return a.base_ == b.base_; }

 private:
  [[no_unique_address]] Base base_;
};

// The bytes of a keychain item; wiped when dropped, as every copy of them is.
using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

class CredentialCache {
 public:
  CredentialCache() = default;
  CredentialCache(const CredentialCache&) = delete;
  CredentialCache& operator=(const CredentialCache&) = delete;
  ~CredentialCache();

  // The item's bytes, or nothing when it does not exist. Throws Failure "KEYCHAIN_ITEM_INVALID"
  // (a NUL in the name), "KEYCHAIN_INTERACTION_NOT_ALLOWED", "KEYCHAIN_AUTH_FAILED",
  // "KEYCHAIN_AUTH_CANCELLED" or "KEYCHAIN_UNAVAILABLE". A cached item is answered in either mode.
  std::optional<SecretBytes> read(std::string_view name, platform::Interaction mode);
  // True when written; a failed write drops any cached value of the item.
  bool write(std::string_view name, std::span<const std::uint8_t> bytes, platform::Interaction mode);
  // Drops the cached value, then deletes the item; true when the item is gone (deleted or not found).
  bool remove(std::string_view name);

 private:
  void forget(std::string_view name) QV_REQUIRES(mutex_);

  Mutex mutex_;
  std::map<std::string, SecretBytes, std::less<>> items_ QV_GUARDED_BY(mutex_);
};

// What a key of the application answers when its keychain item is unusable.
struct KeyItemCodes {
  std::string_view invalid;      // the stored item has another length
  std::string_view unavailable;  // a new key cannot be stored
};

// Fills `key` with the key kept in `item`, or with fresh random bytes stored there when the item is
// missing. Throws the keychain read codes or one of `codes`; `key` is wiped when it throws.
void load_or_create_key_item(CredentialCache& credentials, std::string_view item, platform::Interaction mode,
                             const KeyItemCodes& codes, std::span<std::uint8_t> key);

// The error code of a native read status: "KEYCHAIN_INTERACTION_NOT_ALLOWED" (-25308),
// "KEYCHAIN_AUTH_FAILED" (-25293), "KEYCHAIN_AUTH_CANCELLED" (-128), else "KEYCHAIN_UNAVAILABLE".
std::string_view keychain_read_code(platform::KeychainStatus status);

}  // namespace quorvel
