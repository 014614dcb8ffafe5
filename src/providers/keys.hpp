// The API keys of the user's own providers, kept in the keychain under settings::provider_key_item.
// A copy reads them through the credential cache it shares with every other copy, or answers from a
// snapshot taken for one piece of work (a recording reads its keys once, without any prompt).
// Any thread; a read may wait for a keychain prompt, so call it off the main thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/platform/credential_cache.hpp"
#include "src/settings/document.hpp"

namespace quorvel::providers {

// The keys of a snapshot by keychain item name.
using KeySnapshot = std::map<std::string, std::string>;

class ProviderKeys {
 public:
  // `keychain` must not be null.
  explicit ProviderKeys(std::shared_ptr<CredentialCache> keychain);

  // The key from the snapshot when this copy holds one, else from the keychain item.
  std::optional<std::string> key(settings::ProviderKind role, std::string_view id) const;

  // Copies holding the keys of the custom providers the settings select. The recording copy reads
  // them without any keychain prompt and is non-interactive: a failed read throws its code, key
  // bytes that are not UTF-8 "PROVIDER_KEY_INVALID". The settings copy reads through key() (it may
  // prompt) and leaves a missing or unreadable key out.
  ProviderKeys recording_snapshot(const settings::DictationSettings& settings) const;
  ProviderKeys settings_snapshot(const settings::DictationSettings& settings) const;
  ProviderKeys with_snapshot(std::shared_ptr<const KeySnapshot> keys, bool noninteractive) const;

  // A non-interactive copy never lets a keychain access of its work prompt.
  bool noninteractive() const { return noninteractive_; }
  platform::Interaction interaction() const {
    return noninteractive_ ? platform::Interaction::NotAllowed : platform::Interaction::Allowed;
  }
  const std::shared_ptr<const KeySnapshot>& snapshot() const { return snapshot_; }

 private:
  std::shared_ptr<CredentialCache> keychain_;
  std::shared_ptr<const KeySnapshot> snapshot_;
  bool noninteractive_ = false;
};

}  // namespace quorvel::providers
