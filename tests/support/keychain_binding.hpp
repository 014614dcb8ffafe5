// Test support: points the native keychain functions at `keychain` (null: none) until the next call,
// through the binding the start-up uses.
#pragma once

#include <memory>
#include <optional>

#include "src/platform/native_services.hpp"

namespace quorvel::testing {

inline void bind_keychain(std::shared_ptr<platform::Keychain> keychain) {
  static std::optional<platform::NativeKeychainBinding> binding;
  binding.reset();
  if (keychain) binding.emplace(std::move(keychain));
}

}  // namespace quorvel::testing
