// The qv_ keychain functions over the keychain service the application installed: one process-wide
// mutex serialises every operation (and an installation), diagnostics on standard error, the probe.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "base/mutex.hpp"
#include "native/platform.hpp"
#include "native/qv.h"

namespace {

quorvel::Mutex keychain_mutex;
// A copy of the caller's table, whose context is a borrowed pointer that must stay valid until the
// next installation. With no table, or a null function in it, the operation answers
// QV_KEYCHAIN_NOT_AVAILABLE.
std::optional<qv_keychain_service> installed_keychain QV_GUARDED_BY(keychain_mutex);

// The label of an item in diagnostic lines; provider keys are "provider".
std::string_view item_label(std::string_view name) {
  if (name == QV_KEYCHAIN_ITEM_LOCAL_DATA_KEY) return "localData";
  if (name == QV_KEYCHAIN_ITEM_TEMPORARY_AUDIO_KEY) return "temporaryAudio";
  if (name == QV_KEYCHAIN_ITEM_DEVICE_REGISTRATION) return "device";
  if (name == QV_KEYCHAIN_ITEM_ACCOUNT_REFRESH) return "account";
  return "provider";
}

// Logs the item's label instead of its name, so the names of provider keys stay out of the log.
void diagnostic(std::string_view op, std::string_view name, int32_t status) {
  if (!quorvel::log::diagnostics_enabled()) return;
  quorvel::log::diagnostic("keychain op=" + std::string(op) + " item=" + std::string(item_label(name)) +
                           " status=" + std::to_string(status));
}

// Null bytes are accepted only with length 0, an empty item. The mutex stays held through the
// service call, so a write that waits for the user holds up the other operations.
bool set(const char* name, const uint8_t* bytes, size_t length, bool interactive) {
  if (!name || (!bytes && length > 0)) return false;
  quorvel::MutexLock lock(keychain_mutex);
  const int32_t status = installed_keychain && installed_keychain->set
                             ? installed_keychain->set(installed_keychain->context, name, bytes, length, interactive)
                             : QV_KEYCHAIN_NOT_AVAILABLE;
  diagnostic("write", name, status);
  return status == QV_KEYCHAIN_SUCCESS;
}

// Reads one item into a buffer that the caller must release with std::free. A null argument
// answers null with nothing written; otherwise both out values are set on every path.
uint8_t* get(const char* name, size_t* out_length, int32_t* out_status, bool interactive) {
  if (!name || !out_length || !out_status) return nullptr;
  // Written before the lock is taken, so a read stuck on the mutex or in the service shows as a
  // begin without an end.
  diagnostic("read-begin", name, QV_KEYCHAIN_SUCCESS);
  uint8_t* bytes = nullptr;
  size_t length = 0;
  int32_t status = QV_KEYCHAIN_NOT_AVAILABLE;
  {
    quorvel::MutexLock lock(keychain_mutex);
    if (installed_keychain && installed_keychain->get)
      status = installed_keychain->get(installed_keychain->context, name, interactive, &bytes, &length);
  }
  diagnostic("read-end", name, status);
  *out_length = 0;
  *out_status = status;
  // A buffer that comes with a failure may hold part of a secret, so it is wiped before it is
  // freed. Success without a buffer becomes QV_KEYCHAIN_ALLOCATION_FAILED, so that a null result
  // is not reported as a success.
  if (status != QV_KEYCHAIN_SUCCESS || !bytes) {
    if (bytes) OPENSSL_cleanse(bytes, length);
    std::free(bytes);
    if (status == QV_KEYCHAIN_SUCCESS) *out_status = QV_KEYCHAIN_ALLOCATION_FAILED;
    return nullptr;
  }
  *out_length = length;
  return bytes;
}

}  // namespace

extern "C" {

void qv_install_keychain_service(const qv_keychain_service* service) {
  // Waits for a running operation, since each holds the mutex during its service call. Once this
  // returns, the previous service's context is no longer in use.
  quorvel::MutexLock lock(keychain_mutex);
  if (service) installed_keychain = *service;
  else installed_keychain.reset();
}

bool qv_keychain_set(const char* name, const uint8_t* bytes, size_t length) { return set(name, bytes, length, true); }

bool qv_keychain_set_noninteractive(const char* name, const uint8_t* bytes, size_t length) {
  return set(name, bytes, length, false);
}

uint8_t* qv_keychain_get(const char* name, size_t* out_length, int32_t* out_status) {
  return get(name, out_length, out_status, true);
}

uint8_t* qv_keychain_get_noninteractive(const char* name, size_t* out_length, int32_t* out_status) {
  return get(name, out_length, out_status, false);
}

bool qv_keychain_delete(const char* name) {
  if (!name) return false;
  quorvel::MutexLock lock(keychain_mutex);
  const int32_t status = installed_keychain && installed_keychain->remove
                             ? installed_keychain->remove(installed_keychain->context, name)
                             : QV_KEYCHAIN_NOT_AVAILABLE;
  diagnostic("delete", name, status);
  // An item that is already absent counts as deleted, so repeating a delete succeeds.
  return status == QV_KEYCHAIN_SUCCESS || status == QV_KEYCHAIN_ITEM_NOT_FOUND;
}

bool qv_keychain_probe(void) {
  const bool asked = quorvel::native::on_platform(
      false, [](quorvel::native::Platform& platform) { return platform.options().keychain_probe; });
  // False means that no probe was asked for; once it runs the answer is true, whatever the
  // statuses are.
  if (!asked) return false;
  for (const char* name : {QV_KEYCHAIN_ITEM_LOCAL_DATA_KEY, QV_KEYCHAIN_ITEM_TEMPORARY_AUDIO_KEY,
                           QV_KEYCHAIN_ITEM_DEVICE_REGISTRATION, QV_KEYCHAIN_ITEM_ACCOUNT_REFRESH}) {
    size_t length = 0;
    int32_t status = QV_KEYCHAIN_NOT_AVAILABLE;
    // Read non-interactively, so the service is told not to involve the user. get takes
    // keychain_mutex itself, so the loop must not hold it.
    uint8_t* bytes = get(name, &length, &status, false);
    std::fprintf(stderr, "[quorvel-p0] probe item=%s status=%d\n", std::string(item_label(name)).c_str(),
                 static_cast<int>(status));
    // Only the status is wanted; the secret is wiped before its memory is given back.
    if (bytes) OPENSSL_cleanse(bytes, length);
    std::free(bytes);
  }
  std::fflush(stderr);
  return true;
}

}  // extern "C"
