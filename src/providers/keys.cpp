/*
 * Looks up the providers' API keys, either through the shared credential cache or in a map fixed
 * for one piece of work. The two snapshot builders walk the selected speech and text providers,
 * fill such a map and hand it to with_snapshot, which returns a copy on the same cache. From then
 * on key() answers from the map alone.
 */
#include "src/providers/keys.hpp"

#include <array>
#include <stdexcept>
#include <utility>

#include "base/failure.hpp"
#include "base/text.hpp"
#include "src/settings/provider.hpp"
#include "src/settings/selection.hpp"

namespace quorvel::providers {
namespace {

// The custom speech and text providers the settings select, each with its role.
std::array<std::pair<settings::ProviderKind, const settings::Provider*>, 2> selected_providers(
    const settings::DictationSettings& settings) {
  // Either pointer may be null, when that role has no custom provider; both snapshot builders skip
  // it.
  return {std::pair{settings::ProviderKind::Speech, settings::speech_provider(settings)},
          std::pair{settings::ProviderKind::Text, settings::text_provider(settings)}};
}

}  // namespace

ProviderKeys::ProviderKeys(std::shared_ptr<CredentialCache> keychain) : keychain_(std::move(keychain)) {
  if (!keychain_) throw std::invalid_argument("ProviderKeys needs a credential cache");
}

std::optional<std::string> ProviderKeys::key(settings::ProviderKind role, std::string_view id) const {
  const std::string item = settings::provider_key_item(role, id);
  if (snapshot_) {
    const auto it = snapshot_->find(item);
    // A key missing from the snapshot is reported as missing without trying the keychain, so a
    // snapshot copy never causes a read here.
    if (it == snapshot_->end()) return std::nullopt;
    return it->second;
  }
  const auto stored = keychain_->read(item, interaction());
  if (!stored) return std::nullopt;
  return std::string(stored->begin(), stored->end());
}

ProviderKeys ProviderKeys::with_snapshot(std::shared_ptr<const KeySnapshot> keys, bool noninteractive) const {
  ProviderKeys copy = *this;
  copy.snapshot_ = std::move(keys);
  copy.noninteractive_ = noninteractive;
  return copy;
}

ProviderKeys ProviderKeys::recording_snapshot(const settings::DictationSettings& settings) const {
  auto keys = std::make_shared<KeySnapshot>();
  for (const auto& [role, provider] : selected_providers(settings)) {
    if (!provider) continue;
    const std::string item = settings::provider_key_item(role, provider->id);
    // Goes to the cache directly, not through key(), so a snapshot this copy already holds is not
    // consulted and prompting is ruled out whatever its own setting.
    const auto stored = keychain_->read(item, platform::Interaction::NotAllowed);
    if (!stored) continue;
    std::string key(stored->begin(), stored->end());
    if (!text::valid_utf8(key)) throw Failure("PROVIDER_KEY_INVALID");
    (*keys)[item] = std::move(key);
  }
  return with_snapshot(std::move(keys), true);
}

ProviderKeys ProviderKeys::settings_snapshot(const settings::DictationSettings& settings) const {
  auto keys = std::make_shared<KeySnapshot>();
  for (const auto& [role, provider] : selected_providers(settings)) {
    if (!provider) continue;
    try {
      // Through key(), so a copy that already holds a snapshot passes on that snapshot's keys.
      if (auto key = this->key(role, provider->id))
        keys->emplace(settings::provider_key_item(role, provider->id), std::move(*key));
    } catch (const Failure&) {
      // An unreadable key is left out; the feature that needs it fails with its own code.
    }
  }
  return with_snapshot(std::move(keys), noninteractive_);
}

}  // namespace quorvel::providers
