// The alert that ends start-up when the local data cannot be prepared: its code, chosen by the
// failure's own code, and its texts. Pure; the window shell shows it.
#pragma once

#include <exception>
#include <string_view>

namespace quorvel::storage {

struct StartupAlert {
  std::string_view message;
  std::string_view informative;
  std::string_view button;
};

// "KEYCHAIN_UNAVAILABLE" for a keychain failure (any KEYCHAIN_* code) and for the record-key codes
// "LOCAL_DATA_KEYCHAIN_UNAVAILABLE" and "LOCAL_DATA_KEY_INVALID"; "LOCAL_STORAGE_UNAVAILABLE" for
// everything else. Only the outermost failure counts.
std::string_view startup_alert_code(const std::exception& error);

// The texts for an alert code: the storage texts for exactly "LOCAL_STORAGE_UNAVAILABLE", the
// keychain texts for any other code or none.
StartupAlert startup_alert(std::string_view code);

}  // namespace quorvel::storage
