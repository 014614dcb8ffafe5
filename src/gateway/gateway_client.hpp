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
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "src/file_transcription/segment.hpp"
#include "src/gateway/account_state.hpp"
#include "src/gateway/bootstrap.hpp"
#include "src/gateway/model_catalogue.hpp"
#include "src/gateway/refresh_lock.hpp"
#include "src/gateway/tokens.hpp"
#include "src/local_asr/local_asr.hpp"
#include "src/long_text/exchange.hpp"
#include "src/net/http.hpp"
#include "src/platform/credential_cache.hpp"
#include "src/providers/cancel.hpp"
#include "src/reference_context/reference_context.hpp"
#include "src/runtime/watch.hpp"
#include "src/settings/document.hpp"
#include "src/text_processing/voice_assistant.hpp"

namespace quorvel {

// How the request is authorised; the values are the wire of the command surface.
enum class RequestAuth : std::uint8_t { Device = 0, Account = 1, DeviceWithAccount = 2, ManagedText = 3 };

struct GatewayTimings {
  std::chrono::milliseconds request_timeout{45'000};  // whole request, body included
  std::chrono::milliseconds renewal_wait{45'000};     // waiting for a running renewal
};

struct UploadTimings {
  std::chrono::milliseconds segment_upload{600'000};
};

// The connection test of a user's speech provider (its transcription request and its DashScope
// exchange) counts the provider's `timeoutSeconds` in units of `second`; tests shorten it to scale
// that limit down. The chat requests of the test keep real seconds.
struct ProviderCheckTimings {
  std::chrono::milliseconds second{1'000};
};

struct GatewayConfig {
  std::string origin;  // scheme and host, no path, no trailing slash
  GatewayTimings timings;
  UploadTimings uploads;
  ProviderCheckTimings provider_check;
  std::vector<std::string> extra_ca_pem;  // trusted besides the system store
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  std::string client_version{gateway::kClientVersion};
  // The on-device recogniser of the whole-recording route; absent: "LOCAL_MODEL_NOT_READY".
  std::optional<local_asr::LocalAsr> local_asr;

  // The build's service origin with the product timings.
  static GatewayConfig product();
};

using ProviderKeys = std::map<std::string, std::string>;

// One recognised file segment: its text, the model that recognised it (when known) and the release
// state of its stream: true when the service reset the connection instead of answering its close,
// false after a clean close and on the routes without a stream, absent when a settled text
// survived a failed stream.
struct SegmentText {
  std::string text;
  std::optional<std::string> model;
  std::optional<bool> released = false;
};
using SegmentResult = std::variant<SegmentText, file_transcription::FileFailure>;
// Receives a settled text and the resolved model as soon as the service confirms the settlement.
using SettledCallback = std::function<void(const std::string& text, const std::optional<std::string>& model)>;
// The stream route of the durable segment recognition: the segment replayed through the live
// recognition stream, which the streaming subsystem supplies (streaming::recognize_file_segment).
// Empty: no stream route ("FILE_MODEL_UNSUPPORTED" for the models that need it).
using SegmentReplay = std::function<boost::asio::awaitable<SegmentResult>(
    std::vector<std::uint8_t> pcm, settings::DictationSettings settings, runtime::WatchReceiver<bool> cancel,
    std::shared_ptr<SettledCallback> on_settled)>;

class GatewayClient final : public long_text::UnitExchange {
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

  // Long-text processing (long_text_exchange.cpp): the service's limits, asked without
  // credentials, and the answer to one unit from the selected text provider or the service.
  boost::asio::awaitable<long_text::LongTextLimits> long_text_limits() const override;
  boost::asio::awaitable<std::string> long_text_unit(const settings::DictationSettings& settings,
                                                     const long_text::LongTextUnit& unit) const override;
  // AI text (ai_text.cpp): one system prompt and one user text to the selected text provider
  // (with the image when there is one) or to the service (never with an image), the model's text
  // passed by providers::bounded_text; "AI_REQUEST_STALE" once `cancel` is seen set.
  boost::asio::awaitable<std::string> selected_text_with_context(const settings::DictationSettings& settings,
                                                                 std::string model, std::string system,
                                                                 std::string text, std::optional<std::string> image,
                                                                 providers::CancelFlag cancel,
                                                                 bool image_required) const;
  boost::asio::awaitable<std::string> custom_text_with_image(const settings::Provider& provider, std::string system,
                                                             std::string text, std::optional<std::string> image,
                                                             providers::CancelFlag cancel, bool image_required) const;
  // The voice assistant: the instruction on the selection with the reference context (copied),
  // answered as one of the three result kinds.
  boost::asio::awaitable<text_processing::TextResult> process_text_with_context(
      const settings::DictationSettings& settings, std::string instruction, std::string selected_text,
      reference_context::Captured captured, providers::CancelFlag cancel) const;

  // The connection test of a saved provider (provider_check.cpp): one chat completion for a text
  // provider, one transcription of a second of silence for a speech provider, or a DashScope task
  // started and finished without audio. Fails with a code only, never the transport's or a
  // parser's text: "PROVIDER_KEY_REQUIRED", "PROVIDER_KEY_INVALID", "PROVIDER_URL_INVALID",
  // "PROVIDER_CONNECTION_FAILED", "PROVIDER_CONNECTION_TIMEOUT", "PROVIDER_REQUEST_FAILED",
  // "PROVIDER_RESPONSE_INVALID", or a keychain read code.
  boost::asio::awaitable<void> check_provider(settings::ProviderKind kind, const settings::Provider& provider) const;

  // A custom provider's API key: from the attached key snapshot (keyed by the keychain item
  // name) when there is one, else from the keychain item.
  std::optional<std::string> provider_key(settings::ProviderKind role, std::string_view id) const;

  bool noninteractive_keychain() const { return noninteractive_keychain_; }
  const std::shared_ptr<const ProviderKeys>& provider_keys() const { return provider_keys_; }
  // A copy for one recording's work: keys from the snapshot, keychain without prompts.
  GatewayClient with_provider_keys(std::shared_ptr<const ProviderKeys> keys, bool noninteractive) const;
  // Copies holding the keys of the custom providers the settings select. The recording copy reads
  // them without any keychain prompt and marks itself non-interactive: a failed read throws its
  // code, key bytes that are not UTF-8 "PROVIDER_KEY_INVALID". The settings copy reads through
  // provider_key (it may prompt) and leaves a missing or unreadable key out.
  GatewayClient recording_snapshot(const settings::DictationSettings& settings) const;
  GatewayClient settings_snapshot(const settings::DictationSettings& settings) const;

  // One complete WAV through the user's speech provider, by its protocol (recognition_uploads.cpp).
  boost::asio::awaitable<std::string> custom_transcribe_inner(std::vector<std::uint8_t> wav,
                                                              const settings::Provider& provider,
                                                              const settings::DictationSettings& settings,
                                                              bool allow_empty) const;
  // One finished recording in one request: the on-device model, a custom provider or the service's
  // upload endpoint, by the settings' speech model. The text trimmed, or the route's code.
  boost::asio::awaitable<std::string> transcribe(std::vector<std::uint8_t> wav,
                                                 const std::vector<std::string>& canonical_terms,
                                                 const settings::DictationSettings& settings) const;
  // One segment of raw PCM for file transcription and long dictation, cancelled when `cancel`
  // becomes true or its sender goes; failures carry their retry decision. The service's streaming
  // models go through `replay`, after the checks every service route makes.
  boost::asio::awaitable<SegmentResult> file_segment_durable(std::vector<std::uint8_t> pcm,
                                                             const std::vector<std::string>& canonical_terms,
                                                             const settings::DictationSettings& settings,
                                                             runtime::WatchReceiver<bool> cancel,
                                                             std::shared_ptr<SettledCallback> on_settled,
                                                             SegmentReplay replay) const;

  struct Shared;

 private:
  boost::asio::awaitable<std::string> recognize_recording(std::vector<std::uint8_t> wav,
                                                          const std::vector<std::string>& canonical_terms,
                                                          const settings::DictationSettings& settings,
                                                          bool allow_empty) const;
  boost::asio::awaitable<SegmentResult> upload_segment(std::vector<std::uint8_t> pcm,
                                                       const std::vector<std::string>& canonical_terms,
                                                       const settings::DictationSettings& settings,
                                                       runtime::WatchReceiver<bool> cancel) const;
  boost::asio::awaitable<net::Response> transmit(net::Request request) const;
  boost::asio::awaitable<TokenResponse> register_device(const DeviceCredentials& credentials) const;
  boost::asio::awaitable<std::string> renew_account(std::uint64_t generation) const;
  void clear_account_locked(AccountState& locked) const QV_REQUIRES(locked.lock());
  net::Request json_post(std::string_view path, const json::Ordered& body) const;
  // A client of its own for one provider request, trusting what the gateway trusts.
  net::HttpClient provider_http(std::chrono::milliseconds limit) const;
  // The POST of `body` to the provider's chat endpoint with its key ("PROVIDER_URL_INVALID").
  net::Request provider_chat(const settings::Provider& provider, const std::string& key,
                             const json::Ordered& body) const;
  std::optional<SecretBytes> keychain_read(std::string_view item, platform::Interaction mode) const;
  bool keychain_write(std::string_view item, std::span<const std::uint8_t> bytes) const;

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<const ProviderKeys> provider_keys_;
  bool noninteractive_keychain_ = false;
};

}  // namespace quorvel
