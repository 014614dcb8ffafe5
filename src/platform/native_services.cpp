/*
 * Adapts the C++ keychain and login objects to the C function tables of the native layer. Each
 * table carries a raw pointer to the bound object as its context, and the free functions cast it
 * back and forward the call. The binding's shared pointer keeps that object alive while the table
 * is installed.
 */
#include "src/platform/native_services.hpp"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "native/qv.h"

namespace quorvel::platform {
namespace {

Interaction interaction(bool interactive) { return interactive ? Interaction::Allowed : Interaction::NotAllowed; }

int32_t keychain_set(void* context, const char* name, const uint8_t* bytes, size_t length, bool interactive) {
  return static_cast<Keychain*>(context)->set(name, {bytes, length}, interaction(interactive));
}

int32_t keychain_get(void* context, const char* name, bool interactive, uint8_t** out_bytes, size_t* out_length) {
  KeychainRead read = static_cast<Keychain*>(context)->get(name, interaction(interactive));
  // Success without data has nothing to hand over, so it is turned into an allocation failure; the
  // out parameters stay untouched on every failure.
  if (read.status != keychain_status::kSuccess || !read.data) {
    if (read.data) OPENSSL_cleanse(read.data->data(), read.data->size());
    return read.status == keychain_status::kSuccess ? keychain_status::kAllocationFailed : read.status;
  }
  // An empty item still gets one byte, since malloc(0) may return null and would look like a
  // failed allocation; the reported length stays 0.
  auto* copy = static_cast<uint8_t*>(std::malloc(read.data->empty() ? 1 : read.data->size()));
  if (copy) {
    if (!read.data->empty()) std::memcpy(copy, read.data->data(), read.data->size());
    *out_bytes = copy;
    *out_length = read.data->size();
  }
  // Wipes this function's copy of the secret before the vector frees it; OPENSSL_cleanse is not
  // optimised away as a plain memset could be.
  OPENSSL_cleanse(read.data->data(), read.data->size());
  return copy ? keychain_status::kSuccess : keychain_status::kAllocationFailed;
}

int32_t keychain_remove(void* context, const char* name) { return static_cast<Keychain*>(context)->remove(name); }

int login_status(void* context) { return static_cast<LoginService*>(context)->status(); }
bool login_request(void* context, bool enabled) { return static_cast<LoginService*>(context)->request(enabled); }

}  // namespace

NativeKeychainBinding::NativeKeychainBinding(std::shared_ptr<Keychain> keychain) : keychain_(std::move(keychain)) {
  // The context must be exactly a Keychain pointer, because the callbacks cast it back from void*
  // to that type.
  const qv_keychain_service service{keychain_.get(), keychain_set, keychain_get, keychain_remove};
  qv_install_keychain_service(keychain_ ? &service : nullptr);
}

// The body runs before keychain_ is released, so the service is withdrawn while its object still
// exists.
NativeKeychainBinding::~NativeKeychainBinding() { qv_install_keychain_service(nullptr); }

NativeLoginBinding::NativeLoginBinding(std::shared_ptr<LoginService> service) : service_(std::move(service)) {
  const qv_login_service table{service_.get(), login_status, login_request};
  qv_install_login_service(service_ ? &table : nullptr);
}

NativeLoginBinding::~NativeLoginBinding() { qv_install_login_service(nullptr); }

}  // namespace quorvel::platform
