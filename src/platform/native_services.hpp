// The services the application hands the native layer for the life of a binding: the keychain behind
// the qv_keychain_ functions and the login item behind the launch-at-login functions. A binding installs
// its service when made and withdraws it when destroyed (waiting for calls in flight); make each once,
// at start-up, and keep it while the program runs. The bound objects must be thread-safe.
#pragma once

#include <memory>

#include "src/platform/keychain.hpp"
#include "src/platform/login_item.hpp"

namespace quorvel::platform {

class NativeKeychainBinding {
 public:
  explicit NativeKeychainBinding(std::shared_ptr<Keychain> keychain);
  ~NativeKeychainBinding();
  NativeKeychainBinding(const NativeKeychainBinding&) = delete;
  NativeKeychainBinding& operator=(const NativeKeychainBinding&) = delete;

 private:
  std::shared_ptr<Keychain> keychain_;
};

class NativeLoginBinding {
 public:
  explicit NativeLoginBinding(std::shared_ptr<LoginService> service);
  ~NativeLoginBinding();
  NativeLoginBinding(const NativeLoginBinding&) = delete;
  NativeLoginBinding& operator=(const NativeLoginBinding&) = delete;

 private:
  std::shared_ptr<LoginService> service_;
};

}  // namespace quorvel::platform
