// The one client of the maker's service: the origin, the shared HTTP client, the device
// credentials and token caches, the account state and the bootstrap cache. Copies (clone) share
// all of it. Authenticated requests go through send_authenticated, which renews the tokens once
// after a 401; renewals are single-flight. Any number of coroutines may use copies at once, on any
// executor (the client must outlive the coroutines of its members); plain locks guard short
// sections only and are never held across a network wait. Keychain access goes through the
// credential cache the client is given (shared by its copies) and blocks, as the keychain may prompt.
// Failures throw quorvel::Failure whose code is the system's error code.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "src/gateway/account.hpp"
#include "src/gateway/bootstrap.hpp"
#include "src/gateway/model_catalogue.hpp"
#include "src/gateway/tokens.hpp"
#include "src/net/http.hpp"
#include "src/platform/credential_cache.hpp"

namespace quorvel {

// How the request is authorised; the values are the wire of the command surface.
enum class RequestAuth : std::uint8_t { Device = 0, Account = 1, DeviceWithAccount = 2, ManagedText = 3 };

struct GatewayTimings {
  std::chrono::milliseconds request_timeout{45'000};  // whole request, body included
  std::chrono::milliseconds renewal_wait{45'000};     // waiting for a running renewal
};

struct GatewayConfig {
  std::string origin;  // scheme and host, no path, no trailing slash
  GatewayTimings timings;
  std::vector<std::string> extra_ca_pem;  // trusted besides the system store
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  std::string client_version{gateway::kClientVersion};

  // The build's service origin with the product timings.
  static GatewayConfig product();
};

class GatewayClient final {
 public:
  using RequestBuilder = std::function<net::Request()>;

  // `keychain` must not be null; every keychain access of the client and its copies goes through it.
  GatewayClient(GatewayConfig config, std::shared_ptr<CredentialCache> keychain, DeviceCredentials credentials);

  // Start-up: the stored device credentials, or new ones written to the keychain
  // ("DEVICE_KEYCHAIN_UNAVAILABLE" when that fails). Keychain errors pass through; stored bytes
  // that do not decode give "DEVICE_CREDENTIALS_INVALID".
  static DeviceCredentials load_credentials(CredentialCache& keychain);

  GatewayClient clone() const { return *this; }
  // A copy whose own keychain accesses (the device credentials, the account session) prompt only
  // when `mode` allows; a recording's work never prompts.
  GatewayClient with_interaction(platform::Interaction mode) const;

  const std::string& origin() const;
  // Certificates trusted besides the system store (for the client's own WebSocket connections).
  const std::vector<std::string>& extra_ca_pem() const;
  // origin + path; `path` starts with "/v1/".
  std::string endpoint(std::string_view path) const;

  // A request without credentials; a transport failure becomes "NETWORK_TIMEOUT" or
  // "NETWORK_REQUEST_FAILED" (request_errors.hpp), any status is a response.
  boost::asio::awaitable<net::Response> send(net::Request request) const;
  // The 2xx response of the request `build` makes (called again for every attempt).
  boost::asio::awaitable<net::Response> send_authenticated(RequestAuth mode, bool retry_on_401,
                                                           RequestBuilder build) const;

  void reject_tokens(std::string_view device_token, std::optional<std::string_view> account_token) const;
  boost::asio::awaitable<std::pair<std::string, std::optional<std::string>>> recover_tokens(
      std::string device_token, std::optional<std::string> account_token) const;
  void clear_account() const;
  bool keychain_delete(std::string_view item) const;

  // Bootstrap and feature gates.
  boost::asio::awaitable<DesktopBootstrap> refresh_bootstrap() const;
  bool cloud_dictation_enabled() const;
  bool direct_insertion_enabled() const;
  boost::asio::awaitable<void> require_cloud_dictation() const;
  std::optional<DesktopBootstrap> cached_bootstrap() const;
  std::optional<BootstrapFailure> bootstrap_failure() const;
  // The `bootstrap` member of the diagnostics document, from the two caches: {enabled, failure,
  // features, serviceStatus}, each null when its cache is empty.
  json::Ordered bootstrap_diagnostics() const;

  // The service's managed models (model_catalogue.cpp): the bootstrap gate, then GET /v1/models
  // with the device token; nothing is cached.
  boost::asio::awaitable<std::vector<AsrModel>> asr_models() const;

  // Tokens.
  boost::asio::awaitable<std::string> refresh_device(std::optional<std::string> rejected) const;
  boost::asio::awaitable<std::optional<std::string>> account_access_token() const;
  boost::asio::awaitable<std::string> refresh_account(std::optional<std::string> rejected) const;
  // "account" when a user is signed in, else "device", after making sure the device token is valid.
  boost::asio::awaitable<std::string> file_identity() const;

  // Stores a new account session (the account subsystem's sign-in and the renewal use it).
  void store_account(const AccountTokenResponse& reply) const;
  AccountView account_view() const;
  DeviceCredentials credentials() const;

  struct Shared;

 private:
  boost::asio::awaitable<TokenResponse> register_device(const DeviceCredentials& credentials) const;
  boost::asio::awaitable<std::string> renew_account(std::uint64_t generation) const;
  void store_account_locked(const AccountTokenResponse& reply, AccountRuntime& runtime) const;
  void clear_account_locked(AccountRuntime& runtime) const;
  net::Request json_post(std::string_view path, const json::Ordered& body) const;
  // The keychain item through the client's cache, with or without prompts as this copy allows.
  std::optional<SecretBytes> keychain_read(std::string_view item) const;
  bool keychain_write(std::string_view item, std::span<const std::uint8_t> bytes) const;

  std::shared_ptr<Shared> shared_;
  platform::Interaction interaction_ = platform::Interaction::Allowed;
};

}  // namespace quorvel
