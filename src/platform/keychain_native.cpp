/*
 * Backs the C keychain functions with one process-wide keychain object, created on first use
 * unless one was selected before. The read and write entry points fix the interaction mode and
 * hand over to shared helpers, which check the pointers, take the mutex, call the keychain and log
 * the status; deletion does the same by itself. A read leaves as a malloc copy that the caller
 * owns, and the internal buffer is wiped. The mutex is not recursive, so code that holds it must
 * not call these functions.
 */
#include "src/platform/keychain_native.hpp"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "src/log.hpp"

namespace quorvel::platform {
namespace {

// Guards the selected keychain and serialises every operation on it.
std::mutex& keychain_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<Keychain>& selected() {
  static std::shared_ptr<Keychain> keychain;
  return keychain;
}

// Called with keychain_mutex() held.
Keychain& current() {
  // The reference is good only while the mutex is held, since use_keychain may replace the object.
  // If a null keychain was selected, the next operation creates the default one here.
  auto& keychain = selected();
  if (!keychain) keychain = make_secret_service_keychain();
  return *keychain;
}

void diagnostic(std::string_view op, std::string_view name, KeychainStatus status) {
  if (!log::diagnostics_enabled()) return;
  // The label stands in place of the item's name, so a provider key is logged as item=provider,
  // without its role or id.
  log::diagnostic("keychain op=" + std::string(op) + " item=" + std::string(keychain_item_label(name)) +
                  " status=" + std::to_string(status));
}

bool set(const char* name, const std::uint8_t* bytes, std::size_t length, Interaction mode) {
  if (!name || (!bytes && length > 0)) return false;
  std::lock_guard lock(keychain_mutex());
  const KeychainStatus status = current().set(name, {bytes, length}, mode);
  diagnostic("write", name, status);
  return status == keychain_status::kSuccess;
}

std::uint8_t* get(const char* name, std::size_t* out_length, std::int32_t* out_status, Interaction mode) {
  if (!name || !out_length || !out_status) return nullptr;
  // There is no result yet; the success status merely fills the field.
  diagnostic("read-begin", name, keychain_status::kSuccess);
  KeychainRead read;
  {
    // The lock covers just the keychain call: `read` owns its data, so the copying below needs no
    // lock.
    std::lock_guard lock(keychain_mutex());
    read = current().get(name, mode);
  }
  diagnostic("read-end", name, read.status);
  *out_status = read.status;
  *out_length = 0;
  if (read.status != keychain_status::kSuccess || !read.data) {
    if (read.data) OPENSSL_cleanse(read.data->data(), read.data->size());
    return nullptr;
  }
  // malloc(0) may return null, which would be reported below as a failed allocation, so an empty
  // item asks for 1 byte and still reports length 0.
  auto* copy = static_cast<std::uint8_t*>(std::malloc(read.data->empty() ? 1 : read.data->size()));
  if (copy) {
    if (!read.data->empty()) std::memcpy(copy, read.data->data(), read.data->size());
    *out_length = read.data->size();
  } else {
    *out_status = keychain_status::kAllocationFailed;
  }
  // Runs whether or not the copy succeeded; wiping the returned copy is left to the caller.
  OPENSSL_cleanse(read.data->data(), read.data->size());
  return copy;
}

}  // namespace

void use_keychain(std::shared_ptr<Keychain> keychain) {
  std::lock_guard lock(keychain_mutex());
  selected() = std::move(keychain);
}

}  // namespace quorvel::platform

using quorvel::platform::Interaction;

extern "C" {

bool qv_keychain_set(const char* name, const std::uint8_t* bytes, std::size_t length) {
  return quorvel::platform::set(name, bytes, length, Interaction::Allowed);
}

bool qv_keychain_set_noninteractive(const char* name, const std::uint8_t* bytes, std::size_t length) {
  return quorvel::platform::set(name, bytes, length, Interaction::NotAllowed);
}

std::uint8_t* qv_keychain_get(const char* name, std::size_t* out_length, std::int32_t* out_status) {
  return quorvel::platform::get(name, out_length, out_status, Interaction::Allowed);
}

std::uint8_t* qv_keychain_get_noninteractive(const char* name, std::size_t* out_length, std::int32_t* out_status) {
  return quorvel::platform::get(name, out_length, out_status, Interaction::NotAllowed);
}

bool qv_keychain_delete(const char* name) {
  if (!name) return false;
  namespace status = quorvel::platform::keychain_status;
  std::lock_guard lock(quorvel::platform::keychain_mutex());
  const auto result = quorvel::platform::current().remove(name);
  quorvel::platform::diagnostic("delete", name, result);
  return result == status::kSuccess || result == status::kItemNotFound;
}

bool qv_keychain_probe(void) {
  const char* mode = std::getenv("QUORVEL_KEYCHAIN_PROBE_ONLY");
  if (!mode || std::string_view(mode) != "1") return false;
  using namespace quorvel::platform;
  for (const std::string_view item :
       {kLocalDataKeyItem, kTemporaryAudioKeyItem, kDeviceRegistrationItem, kAccountRefreshItem}) {
    // The C function needs a terminated string, which a string_view does not promise.
    const std::string name(item);
    std::size_t length = 0;
    std::int32_t status = keychain_status::kNotAvailable;
    std::uint8_t* bytes = qv_keychain_get_noninteractive(name.c_str(), &length, &status);
    std::fprintf(stderr, "[quorvel-p0] probe item=%s status=%d\n", std::string(keychain_item_label(item)).c_str(),
                 static_cast<int>(status));
    // The output shows just the status, and the secret is wiped before its memory is released.
    if (bytes) OPENSSL_cleanse(bytes, length);
    qv_free_bytes(bytes);
  }
  std::fflush(stderr);
  return true;
}


}  // extern "C"
