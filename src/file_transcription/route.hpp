// Which route a file task's settings take (the on-device model, a custom speech provider, the
// service) and whether file transcription accepts it: `validate_file_route` checks the settings
// alone against the provider host table, `validate_file_settings` adds the on-device package, the
// provider's key and the service's catalogue, reached through the resources passed in. Pure apart
// from those resources; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/settings/document.hpp"

namespace quorvel::file_transcription {

inline constexpr std::string_view kModelUnsupported = "FILE_MODEL_UNSUPPORTED";
inline constexpr std::string_view kProviderConfigInvalid = "FILE_PROVIDER_CONFIG_INVALID";
inline constexpr std::string_view kProtocolModelMismatch = "FILE_PROTOCOL_MODEL_MISMATCH";
inline constexpr std::string_view kLocalModelUnavailable = "FILE_LOCAL_MODEL_UNAVAILABLE";
inline constexpr std::string_view kCredentialUnavailable = "FILE_CREDENTIAL_UNAVAILABLE";

// True exactly when `asrModel` is settings::kOnDeviceModel.
bool on_device(const settings::DictationSettings& settings);
// The speech provider "custom:" + id selects (the first with that id); null when it names none.
const settings::Provider* found_provider(const settings::DictationSettings& settings);
// The found provider's model, else `asrModel` itself.
std::string resolved_model(const settings::DictationSettings& settings);
// Who bills the route: "local" (on-device), "provider" (a found provider) or "managed".
std::string_view route_class(const settings::DictationSettings& settings);
// "local" for the on-device model, else "cloud" (custom providers included).
std::string_view route_name(const settings::DictationSettings& settings);

// The hosts on which a provider counts as DashScope's: exact host names, and suffixes (each
// beginning with ".") that match a host made of exactly one label in front of them. Hosts are
// compared lower-cased without trailing dots.
struct ProviderHosts {
  std::vector<std::string> hosts;
  std::vector<std::string> suffixes;

  // The table this build was configured with (QUORVEL_DASHSCOPE_HOSTS, QUORVEL_DASHSCOPE_SUFFIXES),
  // DashScope's own four hosts and six regional suffixes unless the build names others.
  static const ProviderHosts& built_in();
  bool matches(std::string_view host) const;
};

// Nothing when file transcription accepts the settings' route, else the first failing code: those of
// the settings' and the found provider's validation, "FILE_MODEL_UNSUPPORTED" (a model not accepted
// by name, "custom:" without a found provider, a chat-only provider), "FILE_PROVIDER_CONFIG_INVALID"
// (plain http or ws to a host that is not loopback, wss on a protocol other than DashScope's) or
// "FILE_PROTOCOL_MODEL_MISMATCH" (a model paired with the wrong protocol on a DashScope host).
std::optional<std::string> validate_file_route(const settings::DictationSettings& settings, const ProviderHosts& hosts);

struct CatalogueModel {
  std::string id;
  std::string kind;  // "speech" or "text"
};

// What validate_file_settings asks of the rest of the program. Each call may wait (the model
// package is read from disk, the keychain may prompt, the catalogue is a service request).
class RouteResources {
 public:
  virtual ~RouteResources() = default;
  // Whether the on-device model package is complete.
  virtual boost::asio::awaitable<bool> local_model_ready() const = 0;
  // The API key of speech provider `provider_id` (the keychain item "custom-provider-speech-" + id);
  // nothing when none is stored; throws when it cannot be read.
  virtual boost::asio::awaitable<std::optional<std::string>> speech_provider_key(
      std::string_view provider_id) const = 0;
  // The service's model catalogue; throws the request's code.
  virtual boost::asio::awaitable<std::vector<CatalogueModel>> catalogue() const = 0;
};

// validate_file_route, then what the route needs: the on-device package
// ("FILE_LOCAL_MODEL_UNAVAILABLE"), the found provider's key ("FILE_CREDENTIAL_UNAVAILABLE" when it
// cannot be read or is empty), or the service's catalogue listing `asrModel` with kind "speech"
// ("FILE_MODEL_UNSUPPORTED"; a failed catalogue request throws its own code). Throws the code.
boost::asio::awaitable<void> validate_file_settings(const RouteResources& resources,
                                                    const settings::DictationSettings& settings,
                                                    const ProviderHosts& hosts);

}  // namespace quorvel::file_transcription
