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
#include "src/gateway/bootstrap.hpp"
#include "src/gateway/model_catalogue.hpp"
#include "src/gateway/tokens.hpp"
#include "src/local_asr/local_asr.hpp"
#include "src/long_text/exchange.hpp"
#include "src/net/http.hpp"
#include "src/platform/credential_cache.hpp"
#include "src/providers/cancel.hpp"
#include "src/providers/client.hpp"
#include "src/providers/keys.hpp"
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

struct GatewayConfig {
  std::string origin;  // scheme and host, no path, no trailing slash
  GatewayTimings timings;
  UploadTimings uploads;
  std::vector<std::string> extra_ca_pem;  // trusted besides the system store
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  std::string client_version{gateway::kClientVersion};
  // The on-device recogniser of the whole-recording route; absent: "LOCAL_MODEL_NOT_READY".
  std::optional<local_asr::LocalAsr> local_asr;

  // The build's service origin with the product timings.
  static GatewayConfig product();
};

// The account state the request path touches; the account subsystem owns the rest.
struct AccountView {
  std::string authState = "signedOut";
  std::string loginState = "idle";
  std::string membershipState = "unavailable";
  std::string usageState = "unavailable";
  std::optional<std::string> errorCode;
  std::optional<std::string> displayName;
  std::optional<std::string> accountId;
  std::optional<json::Value> membership;
  std::optional<json::Value> usage;
};

struct AccountRuntime {
  AccountView view;
  std::uint64_t generation = 0;  // grows on every clear_account
};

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
  GatewayClient(GatewayConfig config, std::shared_ptr<CredentialCache> keychain, DeviceCredentials credentials);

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
  // The voice assistant: the instruction on the selection with the reference context (copied),
  // answered as one of the three result kinds.
  boost::asio::awaitable<text_processing::TextResult> process_text_with_context(
      const settings::DictationSettings& settings, std::string instruction, std::string selected_text,
      reference_context::Captured captured, providers::CancelFlag cancel) const;

  // A copy whose own keychain accesses (the device credentials, the account session) prompt only
  // when `mode` allows; a recording's work never prompts.
  GatewayClient with_interaction(platform::Interaction mode) const;
  // The keys of the user's providers this copy uses; the copy's keychain accesses follow their mode.
  const providers::ProviderKeys& keys() const { return keys_; }
  GatewayClient with_keys(providers::ProviderKeys keys) const;
  // Copies holding the keys of the custom providers the settings select (ProviderKeys's snapshots).
  GatewayClient recording_snapshot(const settings::DictationSettings& settings) const;
  GatewayClient settings_snapshot(const settings::DictationSettings& settings) const;
  // The requests to the user's providers with this copy's keys, trusting what the client trusts.
  providers::ProviderClient providers() const;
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
  const GatewayConfig& config() const;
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
  void store_account_locked(const AccountTokenResponse& reply, AccountRuntime& runtime) const;
  void clear_account_locked(AccountRuntime& runtime) const;
  net::Request json_post(std::string_view path, const json::Ordered& body) const;
  // The keychain item through the client's cache, with or without prompts as this copy allows.
  platform::Interaction keychain_interaction() const;
  std::optional<SecretBytes> keychain_read(std::string_view item) const;
  std::optional<SecretBytes> keychain_read(std::string_view item, platform::Interaction mode) const;
  bool keychain_write(std::string_view item, std::span<const std::uint8_t> bytes) const;

  std::shared_ptr<Shared> shared_;
  providers::ProviderKeys keys_;
  platform::Interaction interaction_ = platform::Interaction::Allowed;
};

}  // namespace quorvel
