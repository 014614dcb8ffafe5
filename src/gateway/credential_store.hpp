// What the gateway needs of the keychain: generic-password items of the application's service
// name, read and written with or without user interaction, and deleted together with their entry
// in the process-wide credential cache. Implementations are thread-safe and may block.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The item's bytes, or nothing when it does not exist. Throws quorvel::Failure with a keychain
  // code ("KEYCHAIN_UNAVAILABLE", "KEYCHAIN_INTERACTION_NOT_ALLOWED", ...).
  virtual std::optional<std::string> read(std::string_view item, bool interactive) = 0;
  // True when the item now holds the bytes.
  virtual bool write(std::string_view item, std::string_view bytes, bool interactive) = 0;
  // True when the item is gone afterwards (deleted, or it did not exist).
  virtual bool remove(std::string_view item) = 0;
};

}  // namespace quorvel
