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
#include "src/gateway/account_state.hpp"
#include "src/gateway/bootstrap.hpp"
#include "src/gateway/model_catalogue.hpp"
#include "src/gateway/refresh_lock.hpp"
#include "src/gateway/tokens.hpp"
#include "src/net/http.hpp"
#include "src/platform/credential_cache.hpp"
#include "src/runtime/clock.hpp"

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
  // The wall clock that the tokens' and the sign-in sessions' expiry is read on.
  std::shared_ptr<const runtime::Clock> clock = runtime::Clock::shared_system();
  std::string client_version{gateway::kClientVersion};
  // The origins of the sign-in pages the service sends the user to (the WeChat QR-login page,
  // Apple's authorisation page): scheme, host and port, exactly as the addresses must carry them.
  std::string wechat_page_origin;
  std::string apple_page_origin;

  // The build's service origin with the product timings.
  static GatewayConfig product();
};

class GatewayClient final {
 public:
  using RequestBuilder = std::function<net::Request()>;

  // `keychain` must not be null; every keychain access of the client and its copies goes through it.
  // `account` must not be null: the account runtime every copy shares (account::AccountRuntime).
  GatewayClient(GatewayConfig config, std::shared_ptr<CredentialCache> keychain, DeviceCredentials credentials,
                std::shared_ptr<AccountState> account);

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

  // The account session. store_account_locked stores a new one, the account lock of `locked` (this
  // client's account_state()) held: both tokens non-empty ("ACCOUNT_INVALID_RESPONSE"), the access
  // token unexpired ("AUTH_REFRESH_FAILED"), the refresh token written to "account-refresh-v1"
  // ("ACCOUNT_KEYCHAIN_UNAVAILABLE"), a failure changing nothing; then the token cache, the account
  // view and the profile cache. store_account takes the lock itself.
  void store_account_locked(const AccountTokenResponse& reply, const AccountProfile& profile,
                            AccountState& locked) const QV_REQUIRES(locked.lock());
  void store_account(const AccountTokenResponse& reply) const;
  // Drops the cached account access token and profile (the view is the caller's), and replaces the
  // cached profile, each with the account lock of `locked` held.
  void forget_account_locked(AccountState& locked) const QV_REQUIRES(locked.lock());
  void cache_profile_locked(const AccountProfile& profile, AccountState& locked) const QV_REQUIRES(locked.lock());
  AccountState& account_state() const;
  // The signed-in user's profile, while one is cached.
  std::optional<AccountProfile> cached_profile() const;
  // The cached account access token as it is, without any renewal.
  std::optional<std::string> cached_account_token() const;
  // The account refresh lock that serialises account token renewals (and the sign-out), within
  // `wait`; nothing when the wait ran out.
  boost::asio::awaitable<std::optional<gateway::RefreshLock::Guard>> lock_account_refresh(
      std::chrono::milliseconds wait) const;
  // Whether this copy's keychain accesses may prompt the user, and an item read through the
  // client's cache that way (blocks; the cache's codes).
  platform::Interaction keychain_interaction() const;
  std::optional<SecretBytes> keychain_read(std::string_view item) const;
  DeviceCredentials credentials() const;
  // The client's own timings and clock.
  const GatewayConfig& config() const;

  struct Shared;

 private:
  boost::asio::awaitable<TokenResponse> register_device(const DeviceCredentials& credentials) const;
  boost::asio::awaitable<std::string> renew_account(std::uint64_t generation) const;
  void clear_account_locked(AccountState& locked) const QV_REQUIRES(locked.lock());
  net::Request json_post(std::string_view path, const json::Ordered& body) const;
  bool keychain_write(std::string_view item, std::span<const std::uint8_t> bytes) const;

  std::shared_ptr<Shared> shared_;
  platform::Interaction interaction_ = platform::Interaction::Allowed;
};

}  // namespace quorvel
