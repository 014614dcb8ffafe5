/*
 * Answers keychain reads from a map in memory and turns to the native calls on a miss. read, write
 * and remove hold mutex_ for their whole length, native call included, so the map cannot drift
 * from the keychain between two threads of this process. load_or_create_key_item builds on read
 * and write to fetch a fixed-size key or make one.
 */
#include "src/platform/credential_cache.hpp"

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "base/failure.hpp"
#include "base/log.hpp"
#include "native/qv.h"

namespace quorvel {
namespace {

namespace status = platform::keychain_status;

// A C string ends at the first NUL, so a name with one inside would reach the native layer cut
// short and address a different item.
bool has_nul(std::string_view name) { return name.find('\0') != std::string_view::npos; }

// Nothing for a missing item; the bytes; or throws the read's code.
std::optional<SecretBytes> read_native(std::string_view name, platform::Interaction mode) {
  if (has_nul(name)) throw Failure("KEYCHAIN_ITEM_INVALID");
  const std::string c_name(name);
  std::size_t length = 0;
  std::int32_t code = status::kNotAvailable;
  std::uint8_t* bytes = mode == platform::Interaction::Allowed
                            ? qv_keychain_get(c_name.c_str(), &length, &code)
                            : qv_keychain_get_noninteractive(c_name.c_str(), &length, &code);
  if (log::diagnostics_enabled())
    log::diagnostic("keychain op=read item=" + std::string(platform::keychain_item_label(name)) +
                    " status=" + std::to_string(code));
  // A success status without a buffer falls through to the throw, where keychain_read_code's
  // default gives "KEYCHAIN_UNAVAILABLE".
  if (code == status::kSuccess && bytes) {
    SecretBytes copy(bytes, bytes + length);
    // The native buffer does not use the wiping allocator, so it is overwritten by hand before it
    // is freed.
    wipe_secret(bytes, length);
    qv_free_bytes(bytes);
    return copy;
  }
  qv_free_bytes(bytes);
  if (code == status::kItemNotFound) return std::nullopt;
  throw Failure(std::string(keychain_read_code(code)));
}

}  // namespace

void wipe_secret(void* data, std::size_t size) noexcept { OPENSSL_cleanse(data, size); }

std::string_view keychain_read_code(platform::KeychainStatus code) {
  switch (code) {
    case status::kInteractionNotAllowed: return "KEYCHAIN_INTERACTION_NOT_ALLOWED";
    case status::kAuthFailed: return "KEYCHAIN_AUTH_FAILED";
    case status::kUserCancelled: return "KEYCHAIN_AUTH_CANCELLED";
    default: return "KEYCHAIN_UNAVAILABLE";
  }
}

CredentialCache::~CredentialCache() = default;

void CredentialCache::forget(std::string_view name) {
  const auto it = items_.find(name);
  if (it != items_.end()) items_.erase(it);
}

std::optional<SecretBytes> CredentialCache::read(std::string_view name, platform::Interaction mode) {
  MutexLock lock(mutex_);
  if (const auto it = items_.find(name); it != items_.end()) return it->second;
  auto bytes = read_native(name, mode);
  // Only found items are stored; a missing one is looked up again on the next read.
  if (bytes) items_.insert_or_assign(std::string(name), *bytes);
  return bytes;
}

bool CredentialCache::write(std::string_view name, std::span<const std::uint8_t> bytes, platform::Interaction mode) {
  MutexLock lock(mutex_);
  if (has_nul(name)) {
    forget(name);
    return false;
  }
  const std::string c_name(name);
  const bool written = mode == platform::Interaction::Allowed
                           ? qv_keychain_set(c_name.c_str(), bytes.data(), bytes.size())
                           : qv_keychain_set_noninteractive(c_name.c_str(), bytes.data(), bytes.size());
  // Must come before emplace, which leaves an existing entry untouched and would keep the old
  // value. On a failed write it also makes the next read ask the keychain.
  forget(name);
  if (written) items_.emplace(c_name, SecretBytes(bytes.begin(), bytes.end()));
  return written;
}

bool CredentialCache::remove(std::string_view name) {
  MutexLock lock(mutex_);
  forget(name);
  if (has_nul(name)) return false;
  return qv_keychain_delete(std::string(name).c_str());
}

void load_or_create_key_item(CredentialCache& credentials, std::string_view item, platform::Interaction mode,
                             const KeyItemCodes& codes, std::span<std::uint8_t> key) {
  auto stored = credentials.read(item, mode);
  if (stored) {
    // The length is compared before copying, so a longer stored item cannot run past `key`.
    const bool valid = stored->size() == key.size();
    if (valid) std::copy(stored->begin(), stored->end(), key.begin());
    if (!valid) throw Failure(std::string(codes.invalid));
    return;
  }
  const bool drawn = RAND_bytes(key.data(), static_cast<int>(key.size())) == 1;
  // The random key is given out only once it is stored; otherwise the caller could encrypt with a
  // key that is lost at exit.
  if (!drawn || !credentials.write(item, key, mode)) {
    wipe_secret(key.data(), key.size());
    throw Failure(std::string(codes.unavailable));
  }
}

}  // namespace quorvel
