/*
 * Sends the client's requests to the service and renews the device and account tokens they carry.
 * Copies of a client share one Shared block, so a token renewed through one copy serves the
 * others. Renewals of one kind run one at a time behind a refresh lock, look at the cache first
 * and store the new refresh token in the keychain before they publish the access token. The
 * account lock comes before the token and profile mutexes, and the identity generation shows a
 * renewal whether the account changed while it waited. The feature gates read the cached bootstrap
 * record and are closed while there is none.
 */
#include "src/gateway/gateway_client.hpp"

#include <span>
#include <stdexcept>

#include <boost/asio/this_coro.hpp>

#include "base/failure.hpp"
#include "base/log.hpp"
#include "base/mutex.hpp"
#include "base/text.hpp"
#include "src/gateway/refresh_lock.hpp"
#include "src/gateway/request_errors.hpp"
#include "src/net/endpoint.hpp"
#include "src/platform/credential_cache.hpp"
#include "src/runtime/blocking_pool.hpp"

#if !defined(QUORVEL_SERVICE_ORIGIN) || !defined(QUORVEL_WECHAT_PAGE_ORIGIN) || !defined(QUORVEL_APPLE_PAGE_ORIGIN)
#error "the service's and the sign-in pages' origins must be defined by the build"
#endif

namespace quorvel {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kBootstrapPath = "/v1/desktop/bootstrap";
constexpr std::string_view kRegisterPath = "/v1/device/register";
constexpr std::string_view kDeviceRefreshPath = "/v1/device/refresh";
constexpr std::string_view kAccountRefreshPath = "/v1/auth/refresh";

// Account codes after which a refused account renewal is not worth a device-token renewal.
constexpr std::string_view kSessionOverCodes[] = {"ACCOUNT_DISABLED",        "ACCOUNT_UNAUTHORIZED",
                                                  "ACCOUNT_REFRESH_REUSED",  "ACCOUNT_REFRESH_INVALID",
                                                  "ACCOUNT_SESSION_EXPIRED", "ACCOUNT_SESSION_REVOKED"};

bool is_one_of(std::string_view code, std::span<const std::string_view> codes) {
  for (const auto c : codes)
    if (c == code) return true;
  return false;
}

// Leaves out the query, so it stays out of the log line and the prefix test. Without a '?' find
// gives npos and the whole target is kept.
std::string path_of(const std::string& url) {
  const auto endpoint = net::parse_endpoint(url, net::Protocol::Http);
  return endpoint.target.substr(0, endpoint.target.find('?'));
}

using platform::kAccountRefreshItem;
using platform::kDeviceRegistrationItem;

// A view into the text's own memory, so the text has to outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The bytes of a keychain item read as text in place, so that no unwiped copy of them is made.
std::string_view text_of(const SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Stores the credentials document in the keychain; its text is wiped once written.
bool write_credentials(CredentialCache& keychain, const DeviceCredentials& credentials, platform::Interaction mode) {
  std::string text = json::to_text(credentials);
  const bool written = keychain.write(kDeviceRegistrationItem, bytes_of(text), mode);
  wipe_secret(text.data(), text.size());
  return written;
}

// Whether the cached bootstrap record is valid for this client and opens `feature`.
bool gate_open(const std::optional<DesktopBootstrap>& record, std::string_view client_version,
               bool DesktopFeatures::*feature) {
  // validate_bootstrap answers nothing for a valid record, hence the negation.
  return record && !gateway::validate_bootstrap(*record, client_version) && (record->features).*feature;
}

// The cached token when it is still usable and not the one the service just refused.
std::optional<std::string> usable_token(const std::optional<CachedToken>& token,
                                        std::chrono::system_clock::time_point now,
                                        const std::optional<std::string>& rejected) {
  // A caller whose token was refused passes that token. If the cache already holds another one,
  // some other request has renewed it meanwhile, and that one is returned without a second
  // renewal.
  if (token && token->usable(now) && (!rejected || token->token != *rejected)) return token->token;
  return std::nullopt;
}

// In these modes the device token is the bearer and the account token, if there is one, travels in
// a header of its own.
bool sends_account_header(RequestAuth mode) {
  return mode == RequestAuth::DeviceWithAccount || mode == RequestAuth::ManagedText;
}

// The code of a non-2xx reply other than 401 in each mode.
[[noreturn]] void fail_for_status(RequestAuth mode, const std::string& url, const net::Response& reply) {
  switch (mode) {
    case RequestAuth::Device:
      // Device mode also reaches paths under /v1/auth/, whose error replies are read as account
      // errors; for other paths the body is ignored.
      if (path_of(url).starts_with("/v1/auth/")) throw Failure(gateway::account::decode_account_error(reply));
      throw Failure("UPSTREAM_FAILED");
    case RequestAuth::Account: throw Failure(gateway::account::decode_account_error(reply));
    case RequestAuth::DeviceWithAccount: throw Failure("UPSTREAM_FAILED");
    case RequestAuth::ManagedText:
      if (reply.status == 403) throw Failure("AI_ACCESS_DENIED");
      if (reply.status == 429)
        throw Failure(gateway::error_body_code(reply.body) == "MANAGED_TEXT_QUOTA_EXHAUSTED" ? "AI_QUOTA_EXHAUSTED"
                                                                                             : "AI_RATE_LIMITED");
      throw Failure("AI_REQUEST_FAILED");
  }
  // Reached only by a mode outside the enumerators; without it the function could return, which
  // [[noreturn]] forbids.
  throw Failure("UPSTREAM_FAILED");
}

}  // namespace

struct GatewayClient::Shared {
  Shared(GatewayConfig config_in, std::shared_ptr<CredentialCache> keychain_in, DeviceCredentials credentials_in,
         std::shared_ptr<AccountState> account_in)
      : config(std::move(config_in)),
        http(net::HttpOptions{config.timings.request_timeout, net::HttpOptions{}.body_limit, config.extra_ca_pem}),
        keychain(std::move(keychain_in)),
        credentials(std::move(credentials_in)),
        account(std::move(account_in)) {
    // Refusing null here lets the other methods dereference keychain and account without testing
    // them.
    if (!keychain) throw std::invalid_argument("GatewayClient needs a credential cache");
    if (!account) throw std::invalid_argument("GatewayClient needs an account runtime");
  }

  const GatewayConfig config;
  // Must stay declared after config: members are initialised in declaration order, and this one
  // reads config's timeout and certificates.
  const net::HttpClient http;
  const std::shared_ptr<CredentialCache> keychain;

  Mutex credentials_mutex;
  DeviceCredentials credentials QV_GUARDED_BY(credentials_mutex);
  Mutex device_token_mutex;
  std::optional<CachedToken> device_token QV_GUARDED_BY(device_token_mutex);
  Mutex account_token_mutex;
  std::optional<CachedToken> account_token QV_GUARDED_BY(account_token_mutex);
  // The refresh locks are held across network waits, which the mutexes beside them are not; each
  // covers one whole renewal, from the look at the cache to the new token.
  gateway::RefreshLock device_refresh;
  // Taken before device_refresh, because renew_account calls refresh_device while this one is
  // held. Code holding device_refresh must not start an account renewal, or the two could wait for
  // each other until the timeout.
  gateway::RefreshLock account_refresh;
  Mutex profile_mutex;
  std::optional<AccountProfile> profile QV_GUARDED_BY(profile_mutex);
  const std::shared_ptr<AccountState> account;  // with its own lock, the account lock
  Mutex bootstrap_mutex;
  std::optional<DesktopBootstrap> bootstrap QV_GUARDED_BY(bootstrap_mutex);
  // The record of the last fetch the service answered, and the fetches under way. The gates stay
  // closed while a fetch runs; the last fetch to end without an answer (cancelled) opens them
  // again as the service last answered.
  std::optional<DesktopBootstrap> answered_bootstrap QV_GUARDED_BY(bootstrap_mutex);
  std::size_t bootstrap_fetches QV_GUARDED_BY(bootstrap_mutex) = 0;
  Mutex bootstrap_failure_mutex;
  std::optional<BootstrapFailure> bootstrap_failure QV_GUARDED_BY(bootstrap_failure_mutex);
};

GatewayConfig GatewayConfig::product() {
  GatewayConfig config;
  config.origin = QUORVEL_SERVICE_ORIGIN;
  config.wechat_page_origin = QUORVEL_WECHAT_PAGE_ORIGIN;
  config.apple_page_origin = QUORVEL_APPLE_PAGE_ORIGIN;
  return config;
}

GatewayClient::GatewayClient(GatewayConfig config, std::shared_ptr<CredentialCache> keychain,
                             DeviceCredentials credentials, std::shared_ptr<AccountState> account)
    : shared_(std::make_shared<Shared>(std::move(config), std::move(keychain), std::move(credentials),
                                       std::move(account))) {}

// An item that exists but cannot be decoded is an error, not a reason to generate: new credentials
// would overwrite the stored installation.
DeviceCredentials GatewayClient::load_credentials(CredentialCache& keychain) {
  if (const auto stored = keychain.read(kDeviceRegistrationItem, platform::Interaction::Allowed)) {
    try {
      return json::from_text<DeviceCredentials>(text_of(*stored));
    } catch (const Failure&) { rethrow_as("DEVICE_CREDENTIALS_INVALID"); }
  }
  DeviceCredentials fresh = DeviceCredentials::generate();
  // Credentials that could not be stored are not handed out; they would be lost with the process
  // and the next load would generate again.
  if (!write_credentials(keychain, fresh, platform::Interaction::Allowed)) throw Failure("DEVICE_KEYCHAIN_UNAVAILABLE");
  log::info("device_credentials_created");
  return fresh;
}

const std::string& GatewayClient::origin() const { return shared_->config.origin; }

const std::vector<std::string>& GatewayClient::extra_ca_pem() const { return shared_->config.extra_ca_pem; }

std::string GatewayClient::endpoint(std::string_view path) const { return shared_->config.origin + std::string(path); }

const GatewayConfig& GatewayClient::config() const { return shared_->config; }

// The copy keeps the same shared_, so caches and locks stay common; only the keychain interaction
// mode is its own.
GatewayClient GatewayClient::with_interaction(platform::Interaction mode) const {
  GatewayClient copy = *this;
  copy.interaction_ = mode;
  return copy;
}

net::Request GatewayClient::json_post(std::string_view path, const json::Ordered& body) const {
  net::Request request;
  request.method = "POST";
  request.url = endpoint(path);
  request.json(json::write(body));
  return request;
}

// A reply with an error status is returned like any other, so callers have to check it. Only
// exceptions go to http_error, which is called inside the handler while the current exception is
// still available.
asio::awaitable<net::Response> GatewayClient::send(net::Request request) const {
  try {
    co_return co_await shared_->http.send(std::move(request));
  } catch (const std::exception&) { gateway::http_error(); }
}

// ---- authenticated requests ----------------------------------------------------------------------

asio::awaitable<net::Response> GatewayClient::send_authenticated(RequestAuth mode, bool retry_on_401,
                                                                 RequestBuilder build) const {
  std::string device_token;
  // Every mode but Account needs the device token, since it is the bearer there.
  if (mode != RequestAuth::Account) device_token = co_await refresh_device(std::nullopt);
  std::optional<std::string> account_token;
  if (mode != RequestAuth::Device) account_token = co_await account_access_token();
  // In the other modes a missing account is no error: the request goes out without the account
  // header.
  if (mode == RequestAuth::Account && !account_token) throw Failure("ACCOUNT_REQUIRED");

  // Runs at most twice. A 401 in round 0 renews the tokens and continues; a 401 in round 1, or in
  // round 0 without retry_on_401, goes on to the rejection below.
  for (int attempt = 0;; ++attempt) {
    // Built anew for each attempt because send takes the request by move and the headers must
    // carry the renewed tokens.
    net::Request request = build();
    request.set_header("Authorization", "Bearer " + (mode == RequestAuth::Account ? *account_token : device_token),
                       true);
    // Notes which account token this attempt carried, so that a 401 renews or drops exactly that
    // one.
    const std::optional<std::string> sent_account =
        mode == RequestAuth::Account || sends_account_header(mode) ? account_token : std::nullopt;
    if (sends_account_header(mode) && account_token) request.set_header("x-murmelin-account-token", *account_token);
    net::validate(request);  // a request that cannot be built fails as it is, unsent

    // Copied before the request is moved into send; the error paths below still need it.
    const std::string url = request.url;
    const net::Response reply = co_await send(std::move(request));
    if (reply.ok()) co_return reply;
    if (reply.status != 401) fail_for_status(mode, url, reply);

    if (attempt == 0 && retry_on_401) {
      if (mode == RequestAuth::Account) {
        account_token = co_await refresh_account(account_token);
      } else {
        auto renewed = co_await recover_tokens(device_token, sent_account);
        device_token = std::move(renewed.first);
        if (renewed.second) account_token = std::move(renewed.second);
      }
      continue;
    }
    // The tokens were refused for good: they are dropped from the caches so that later requests do
    // not send them again.
    reject_tokens(mode == RequestAuth::Account ? std::string_view{} : std::string_view(device_token),
                  sent_account ? std::optional<std::string_view>(*sent_account) : std::nullopt);
    log::warn("service_request_refused", {{"path", path_of(url)}}, "AUTH_EXPIRED");
    throw Failure("AUTH_EXPIRED");
  }
}

asio::awaitable<std::pair<std::string, std::optional<std::string>>> GatewayClient::recover_tokens(
    std::string device_token, std::optional<std::string> account_token) const {
  // The device token goes first because renew_account sends it as its bearer; the other way round,
  // the account renewal would pick the refused device token from the cache.
  std::string device = co_await refresh_device(std::move(device_token));
  std::optional<std::string> account;
  if (account_token) account = co_await refresh_account(std::move(account_token));
  co_return std::pair{std::move(device), std::move(account)};
}

void GatewayClient::reject_tokens(std::string_view device_token, std::optional<std::string_view> account_token) const {
  {
    MutexLock lock(shared_->device_token_mutex);
    // Dropped only while it is still the refused token; one that another request has renewed in
    // the meantime stays.
    if (shared_->device_token && shared_->device_token->token == device_token) shared_->device_token.reset();
  }
  if (!account_token) return;
  bool current = false;
  {
    MutexLock lock(shared_->account_token_mutex);
    // Only compares under this mutex and lets go of it, because clear_account takes the account
    // lock, which has to come before the token mutex.
    current = shared_->account_token && shared_->account_token->token == *account_token;
  }
  if (!current) return;
  // A refused account token ends the whole session, so the view, the profile and the stored
  // refresh token go with it.
  clear_account();
  keychain_delete(kAccountRefreshItem);
}

// cleared() raises the identity generation, which makes an account renewal still under way discard
// its result instead of storing it.
void GatewayClient::clear_account_locked(AccountState& locked) const {
  locked.cleared();
  forget_account_locked(locked);
}

// Takes the account lock itself; code that already holds it must use clear_account_locked, since
// the mutex cannot be locked twice by one thread.
void GatewayClient::clear_account() const {
  AccountState& state = account_state();
  MutexLock hold(state.lock());
  clear_account_locked(state);
}

// Touches memory only: the keychain item and the identity generation stay. Without a profile
// account_access_token answers nothing until one is cached again. The caller holds the account
// lock.
void GatewayClient::forget_account_locked(AccountState&) const {
  {
    MutexLock lock(shared_->account_token_mutex);
    shared_->account_token.reset();
  }
  MutexLock lock(shared_->profile_mutex);
  shared_->profile.reset();
}

void GatewayClient::cache_profile_locked(const AccountProfile& profile, AccountState&) const {
  MutexLock lock(shared_->profile_mutex);
  shared_->profile = profile;
}

AccountState& GatewayClient::account_state() const { return *shared_->account; }

bool GatewayClient::keychain_delete(std::string_view item) const { return shared_->keychain->remove(item); }

platform::Interaction GatewayClient::keychain_interaction() const { return interaction_; }

std::optional<SecretBytes> GatewayClient::keychain_read(std::string_view item) const {
  return shared_->keychain->read(item, interaction_);
}

bool GatewayClient::keychain_write(std::string_view item, std::span<const std::uint8_t> bytes) const {
  return shared_->keychain->write(item, bytes, interaction_);
}

// ---- bootstrap -----------------------------------------------------------------------------------

asio::awaitable<DesktopBootstrap> GatewayClient::refresh_bootstrap() const {
  // Lives in the frame: it also ends a fetch whose coroutine is destroyed unfinished.
  struct Fetch {
    // Empties the cache so the gates close, and counts the fetch so that the destructor can tell
    // whether others are still running.
    explicit Fetch(std::shared_ptr<Shared> owner) : shared(std::move(owner)) {
      MutexLock lock(shared->bootstrap_mutex);
      shared->bootstrap.reset();
      ++shared->bootstrap_fetches;
    }
    Fetch(const Fetch&) = delete;
    Fetch& operator=(const Fetch&) = delete;
    ~Fetch() {
      MutexLock lock(shared->bootstrap_mutex);
      --shared->bootstrap_fetches;
      // Say record R was answered earlier: a fetch starts (cache empty, count 1) and is cancelled,
      // the count falls to 0 and R returns. With two fetches running, the first to be cancelled
      // leaves the count at 1 and restores nothing. If the last finished fetch failed,
      // answered_bootstrap is empty and the gates stay closed.
      if (!answered && shared->bootstrap_fetches == 0 && !shared->bootstrap)
        shared->bootstrap = shared->answered_bootstrap;
    }
    // An owning pointer, so the destructor can still lock the mutex when the last client copy is
    // already gone.
    std::shared_ptr<Shared> shared;
    bool answered = false;
  };
  Fetch fetch(shared_);
  std::optional<BootstrapFailure> failure;
  // The cancellation check below needs co_await, which C++ does not allow inside a catch handler,
  // so the handler only keeps the exception.
  std::exception_ptr interrupted;
  DesktopBootstrap record;
  try {
    net::Request request;
    request.url = endpoint(kBootstrapPath) + "?platform=macos&channel=direct";
    const net::Response reply = co_await send(std::move(request));
    if (!reply.ok()) {
      failure = BootstrapFailure{"BOOTSTRAP_HTTP_ERROR", static_cast<std::uint16_t>(reply.status)};
    } else {
      // A body that does not decode is reported with its HTTP status, such as 200; a record that
      // decodes but fails validation is reported without one.
      try {
        record = gateway::decode_bootstrap(reply.body);
        if (const auto invalid = gateway::validate_bootstrap(record, shared_->config.client_version))
          failure = BootstrapFailure::from_message(*invalid);
      } catch (const Failure&) {
        failure = BootstrapFailure{"BOOTSTRAP_INVALID_RESPONSE", static_cast<std::uint16_t>(reply.status)};
      }
    }
  } catch (const std::exception& error) {
    failure = BootstrapFailure::from_error(error);
    interrupted = std::current_exception();
  }
  // A cancelled fetch is no answer of the service: it leaves the caches to whichever fetch ran
  // after it, instead of recording a network failure over their result.
  if (interrupted && (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    std::rethrow_exception(interrupted);

  if (failure) {
    {
      MutexLock lock(shared_->bootstrap_mutex);
      shared_->bootstrap.reset();
      // Clearing this too keeps a later cancelled fetch from reopening the gates with a record
      // older than this failure.
      shared_->answered_bootstrap.reset();
      // Set under the same lock as the caches, so the destructor leaves them as they are now.
      fetch.answered = true;
    }
    {
      MutexLock lock(shared_->bootstrap_failure_mutex);
      shared_->bootstrap_failure = failure;
    }
    log::warn("bootstrap_failed",
              {{"status", failure->http_status ? std::to_string(*failure->http_status) : std::string("none")}},
              failure->code);
    // The failure is stored before it is thrown, so bootstrap_failure() can still tell the reason
    // after the caller has handled the error.
    throw BootstrapError(*failure);
  }
  {
    MutexLock lock(shared_->bootstrap_failure_mutex);
    // The two mutexes are taken one after the other, not nested; between the blocks a reader can
    // find neither a failure nor the new record.
    shared_->bootstrap_failure.reset();
  }
  {
    MutexLock lock(shared_->bootstrap_mutex);
    shared_->bootstrap = record;
    shared_->answered_bootstrap = record;
    fetch.answered = true;
  }
  co_return record;
}

// Reads the cache without fetching, so the answer is false until a fetch has succeeded.
bool GatewayClient::cloud_dictation_enabled() const {
  MutexLock lock(shared_->bootstrap_mutex);
  return gate_open(shared_->bootstrap, shared_->config.client_version, &DesktopFeatures::cloudDictation);
}

bool GatewayClient::direct_insertion_enabled() const {
  MutexLock lock(shared_->bootstrap_mutex);
  return gate_open(shared_->bootstrap, shared_->config.client_version, &DesktopFeatures::directInsertion);
}

asio::awaitable<void> GatewayClient::require_cloud_dictation() const {
  // Fetches afresh instead of reading the cache. An invalid record already throws there, which
  // leaves only the feature flag to test.
  const DesktopBootstrap record = co_await refresh_bootstrap();
  if (!record.features.cloudDictation) throw Failure("CLOUD_DICTATION_DISABLED");
}

std::optional<DesktopBootstrap> GatewayClient::cached_bootstrap() const {
  MutexLock lock(shared_->bootstrap_mutex);
  return shared_->bootstrap;
}

std::optional<BootstrapFailure> GatewayClient::bootstrap_failure() const {
  MutexLock lock(shared_->bootstrap_failure_mutex);
  return shared_->bootstrap_failure;
}

json::Ordered GatewayClient::bootstrap_diagnostics() const {
  json::Ordered out = json::Ordered::object();
  // Held to the end while bootstrap_failure_mutex is taken inside it; other code that needs both
  // must use this order to avoid a deadlock.
  MutexLock bootstrap_lock(shared_->bootstrap_mutex);
  const std::optional<DesktopBootstrap> record = shared_->bootstrap;
  out["enabled"] = record ? json::Ordered(record->enabled) : json::Ordered(nullptr);
  {
    MutexLock failure_lock(shared_->bootstrap_failure_mutex);
    out["failure"] = shared_->bootstrap_failure ? shared_->bootstrap_failure->to_json() : json::Ordered(nullptr);
  }
  out["features"] = record ? json::encode(record->features) : json::Ordered(nullptr);
  out["serviceStatus"] = record ? json::Ordered(record->serviceStatus) : json::Ordered(nullptr);
  return out;
}

// ---- device token ----------------------------------------------------------------------------------

asio::awaitable<std::string> GatewayClient::refresh_device(std::optional<std::string> rejected) const {
  // Requests that arrive during a renewal queue here. When their turn comes they find the new
  // token in the cache and return it without a request of their own.
  const auto guard = co_await shared_->device_refresh.lock_for(shared_->config.timings.renewal_wait);
  if (!guard) throw Failure("NETWORK_TIMEOUT", "waiting for the device token renewal");

  std::optional<std::string> cached;
  {
    MutexLock lock(shared_->device_token_mutex);
    cached = usable_token(shared_->device_token, shared_->config.clock->wall_now(), rejected);
    // An expired or refused token is dropped before the network is used, so a failed renewal
    // leaves none behind.
    if (!cached) shared_->device_token.reset();
  }
  if (cached) co_return *cached;

  DeviceCredentials credentials;
  {
    // Copied, so that the mutex is not held across the requests below.
    MutexLock lock(shared_->credentials_mutex);
    credentials = shared_->credentials;
  }

  std::optional<TokenResponse> reply;
  if (credentials.refresh_token) {
    json::Ordered body;
    body["installation_id"] = credentials.installation_id;
    body["refresh_token"] = *credentials.refresh_token;
    const net::Response response = co_await send(json_post(kDeviceRefreshPath, body));
    // The service no longer accepts the refresh token: reply stays empty and registration follows.
    // Any other error, such as 500, throws instead and leaves the stored credentials unchanged.
    if (response.status == 401 || response.status == 403) {
      log::info("device_refresh_refused", {{"status", std::to_string(response.status)}});
    } else if (!response.ok()) {
      throw Failure("AUTH_REFRESH_FAILED", "device refresh answered " + std::to_string(response.status));
    } else {
      try {
        reply = decode_token_response(response.body);
      } catch (const Failure&) { rethrow_as("AUTH_REFRESH_FAILED"); }
    }
  }
  // Without a reply there was either no refresh token or a refused one; the installation id and
  // device secret are then used to register.
  if (!reply) reply = co_await register_device(credentials);

  // The keychain write runs on the blocking pool; device_refresh keeps it the only writer.
  DeviceCredentials next{credentials.installation_id, credentials.device_secret, reply->refresh_token};
  const bool written =
      co_await runtime::spawn_blocking([&] { return write_credentials(*shared_->keychain, next, interaction_); });
  // Thrown before the credentials in memory change, so after a failed write they still hold the
  // previous refresh token.
  if (!written) throw Failure("DEVICE_KEYCHAIN_UNAVAILABLE");
  {
    MutexLock lock(shared_->credentials_mutex);
    shared_->credentials = std::move(next);
  }

  const auto now = shared_->config.clock->wall_now();
  CachedToken token = token_with_expiry(reply->expiry, reply->access_token, now);
  // By now the new refresh token is stored, so the next call can use it even though this access
  // token is turned away.
  if (token.expired(now)) throw Failure("AUTH_REFRESH_FAILED", "the new token has expired");
  {
    MutexLock lock(shared_->device_token_mutex);
    shared_->device_token = token;
  }
  co_return token.token;
}

asio::awaitable<TokenResponse> GatewayClient::register_device(const DeviceCredentials& credentials) const {
  json::Ordered body;
  body["installation_id"] = credentials.installation_id;
  body["device_secret"] = credentials.device_secret;
  const net::Response response = co_await send(json_post(kRegisterPath, body));
  // Only 400 to 599 are refused by status; a reply with another status goes to the decoder, whose
  // failure ends in the same code.
  if (response.status >= 400 && response.status <= 599)
    throw Failure("DEVICE_REGISTRATION_FAILED", "registration answered " + std::to_string(response.status));
  try {
    TokenResponse reply = decode_token_response(response.body);
    log::info("device_registered");
    co_return reply;
  } catch (const Failure&) { rethrow_as("DEVICE_REGISTRATION_FAILED"); }
}

// ---- account token ---------------------------------------------------------------------------------

asio::awaitable<std::optional<std::string>> GatewayClient::account_access_token() const {
  {
    MutexLock lock(shared_->bootstrap_mutex);
    // Only a cached record that switches accounts off stops here; with no record cached, the
    // account is still used.
    if (shared_->bootstrap && !shared_->bootstrap->features.account) co_return std::nullopt;
  }
  {
    MutexLock lock(shared_->profile_mutex);
    // The cached profile is the sign of a signed-in account: without it no renewal is tried and
    // the keychain is not read.
    if (!shared_->profile) co_return std::nullopt;
  }
  co_return co_await refresh_account(std::nullopt);
}

asio::awaitable<std::string> GatewayClient::refresh_account(std::optional<std::string> rejected) const {
  // Works like the lock in refresh_device, and stays held while renew_account waits for the
  // network, the keychain and the device token.
  const auto guard = co_await shared_->account_refresh.lock_for(shared_->config.timings.renewal_wait);
  if (!guard) throw Failure("NETWORK_TIMEOUT", "waiting for the account token renewal");

  std::optional<std::string> cached;
  {
    MutexLock lock(shared_->account_token_mutex);
    // Unlike the device path, an unusable token is not dropped here: a successful renewal replaces
    // it, and the failure path below clears it.
    cached = usable_token(shared_->account_token, shared_->config.clock->wall_now(), rejected);
  }
  if (cached) co_return *cached;

  AccountState& state = account_state();
  std::uint64_t generation = 0;
  {
    MutexLock hold(state.lock());
    state.renewal_started();
    // Read in the same hold as renewal_started, so the number belongs to the identity that is now
    // shown as refreshing.
    generation = state.identity_generation();
  }

  std::exception_ptr failure;
  std::string token;
  try {
    token = co_await renew_account(generation);
  } catch (...) { failure = std::current_exception(); }
  if (!failure) co_return token;

  {
    MutexLock hold(state.lock());
    // Suppose the renewal began at generation 4. If the account was cleared since, the number has
    // grown, and marking the new state as failed would be wrong. The same test spares the
    // signed-out state when renew_account itself has cleared the account.
    if (state.identity_generation() == generation) {
      state.renewal_failed();
      forget_account_locked(state);
    }
  }
  std::rethrow_exception(failure);
}

// Steps of an account renewal after the state says "refreshing"; every failure is handled by the caller.
asio::awaitable<std::string> GatewayClient::renew_account(std::uint64_t generation) const {
  // Reading the keychain may block, so it runs on the blocking pool.
  const auto stored = co_await runtime::spawn_blocking([this] { return keychain_read(kAccountRefreshItem); });
  // The token goes into a JSON body, which must be UTF-8, so other bytes count as no token at all.
  if (!stored || !text::valid_utf8(text_of(*stored))) throw Failure("AUTH_EXPIRED", "no account refresh token stored");

  std::string device_token = co_await refresh_device(std::nullopt);
  for (int attempt = 0;; ++attempt) {
    json::Ordered body;
    body["refreshToken"] = std::string(text_of(*stored));
    net::Request request = json_post(kAccountRefreshPath, body);
    request.set_header("Authorization", "Bearer " + device_token, true);
    const net::Response response = co_await send(std::move(request));

    if (!response.ok()) {
      const std::string code = gateway::account::decode_account_error(response);
      // A 401 may concern the device bearer or the account session. The listed codes mean the
      // session; with any other code the device token is renewed once and the request repeated.
      if (response.status == 401 && attempt == 0 && !is_one_of(code, kSessionOverCodes)) {
        device_token = co_await refresh_device(device_token);
        continue;
      }
      // A 401 that gets here ends the session, as does ACCOUNT_DISABLED under any error status.
      // Other errors, such as 500, leave the stored refresh token in the keychain for a later try.
      if (response.status == 401 || code == "ACCOUNT_DISABLED") {
        // Carries the result out of the locked block, so that the account lock is not held across
        // the co_await that deletes the item.
        bool cleared = false;
        {
          AccountState& state = account_state();
          MutexLock hold(state.lock());
          // If the identity has changed during the request, this refusal concerns the old session
          // and must not sign out the new one.
          if (state.identity_generation() == generation) {
            clear_account_locked(state);
            cleared = true;
          }
        }
        if (cleared) co_await runtime::spawn_blocking([this] { return keychain_delete(kAccountRefreshItem); });
        log::info("account_session_ended", {}, code);
      }
      throw Failure("AUTH_REFRESH_FAILED", "account refresh answered " + std::to_string(response.status));
    }

    AccountTokenResponse reply;
    try {
      reply = decode_account_token_response(response.body);
    } catch (const Failure&) { rethrow_as("AUTH_REFRESH_FAILED"); }
    // Storing writes the keychain under the account lock: on the blocking pool.
    co_await runtime::spawn_blocking([&] {
      AccountState& state = account_state();
      MutexLock hold(state.lock());
      // Checked in the same hold of the lock as the store, so no sign-in or sign-out can come
      // between the two.
      if (state.identity_generation() != generation)
        throw Failure("AUTH_EXPIRED", "the account changed during the renewal");
      store_account_locked(reply, reply.user, state);
    });
    co_return reply.accessToken;
  }
}

// Stores without comparing generations, and writes the keychain under the account lock, so it can
// block the calling thread.
void GatewayClient::store_account(const AccountTokenResponse& reply) const {
  AccountState& state = account_state();
  MutexLock hold(state.lock());
  store_account_locked(reply, reply.user, state);
}

void GatewayClient::store_account_locked(const AccountTokenResponse& reply, const AccountProfile& profile,
                                         AccountState& locked) const {
  // Whatever can refuse the reply comes first: empty tokens, the expiry, the keychain write. The
  // caches and the view change only after that, so a refused reply leaves them as they were.
  if (reply.accessToken.empty() || reply.refreshToken.empty()) throw Failure("ACCOUNT_INVALID_RESPONSE");
  const auto now = shared_->config.clock->wall_now();
  CachedToken token = token_with_expiry(reply.expiry, reply.accessToken, now);
  if (token.expired(now)) throw Failure("AUTH_REFRESH_FAILED", "the new token has expired");
  if (!keychain_write(kAccountRefreshItem, bytes_of(reply.refreshToken))) throw Failure("ACCOUNT_KEYCHAIN_UNAVAILABLE");
  {
    MutexLock lock(shared_->account_token_mutex);
    shared_->account_token = std::move(token);
  }
  // The token mutex is already released here; under the account lock the token and profile mutexes
  // are taken in turn, not nested.
  locked.session_stored(profile);
  MutexLock lock(shared_->profile_mutex);
  shared_->profile = profile;
}

std::optional<AccountProfile> GatewayClient::cached_profile() const {
  MutexLock lock(shared_->profile_mutex);
  return shared_->profile;
}

// Hands out the cached token without looking at its expiry; account_access_token is the way to one
// that has been checked.
std::optional<std::string> GatewayClient::cached_account_token() const {
  MutexLock lock(shared_->account_token_mutex);
  if (!shared_->account_token) return std::nullopt;
  return shared_->account_token->token;
}

// While the caller keeps the guard, no account renewal can start. Calling refresh_account with it
// held would wait for the caller's own lock until the timeout. The result is empty when the wait
// runs out.
asio::awaitable<std::optional<gateway::RefreshLock::Guard>> GatewayClient::lock_account_refresh(
    std::chrono::milliseconds wait) const {
  co_return co_await shared_->account_refresh.lock_for(wait);
}

asio::awaitable<std::string> GatewayClient::file_identity() const {
  // The token itself is not needed, but a device that cannot get one makes this throw instead of
  // giving an answer.
  co_await refresh_device(std::nullopt);
  const auto account = co_await account_access_token();
  // "device" means that no account is in use; an account whose renewal fails throws above and is
  // not reported as a device.
  co_return account ? "account" : "device";
}

// Returns a copy made under the mutex, so a renewal that replaces the credentials later does not
// change what the caller holds.
DeviceCredentials GatewayClient::credentials() const {
  MutexLock lock(shared_->credentials_mutex);
  return shared_->credentials;
}

}  // namespace quorvel
