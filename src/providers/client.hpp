// The requests to the user's own providers: one recording through a speech provider by its
// protocol, one chat completion of a text provider, and the connection test of a saved provider
// (check.cpp). Keys come from the ProviderKeys the client holds; connections trust what its
// transport names. Copies are cheap and independent; the coroutines run on any executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "src/net/http.hpp"
#include "src/providers/cancel.hpp"
#include "src/providers/keys.hpp"
#include "src/providers/transport.hpp"
#include "src/settings/provider.hpp"

namespace quorvel::providers {

// The connection test counts the provider's `timeoutSeconds` in units of `second`; tests shorten it
// to scale that limit down. The chat requests of the test keep real seconds.
struct ProviderCheckTimings {
  std::chrono::milliseconds second{1'000};
};

class ProviderClient {
 public:
  ProviderClient(ProviderKeys keys, ProviderTransport transport, ProviderCheckTimings check_timings = {});

  const ProviderKeys& keys() const { return keys_; }
  const ProviderTransport& transport() const { return transport_; }
  // The same client reading its keys from `keys`.
  ProviderClient with_keys(ProviderKeys keys) const;

  // One complete WAV through the speech provider, by its protocol: the text checked by
  // bounded_text (a blank one is the empty transcript when `allow_empty`), or the exchange's code.
  boost::asio::awaitable<std::string> transcribe(std::vector<std::uint8_t> wav, const settings::Provider& provider,
                                                 murmelin_core::DictationLanguage language, bool allow_empty) const;

  // One system prompt and one user text (with the image when there is one) to the text provider;
  // a provider that refuses the image gets the text alone unless `image_required`. The model's text
  // checked by bounded_text; "AI_REQUEST_STALE" once `cancel` is seen set.
  boost::asio::awaitable<std::string> chat(const settings::Provider& provider, std::string system, std::string text,
                                           std::optional<std::string> image, CancelFlag cancel,
                                           bool image_required) const;

  // The connection test of a saved provider: one chat completion for a text provider, one
  // transcription of a second of silence for a speech provider, or a DashScope task started and
  // finished without audio. Fails with a code only, never the transport's or a parser's text:
  // "PROVIDER_KEY_REQUIRED", "PROVIDER_KEY_INVALID", "PROVIDER_URL_INVALID",
  // "PROVIDER_CONNECTION_FAILED", "PROVIDER_CONNECTION_TIMEOUT", "PROVIDER_REQUEST_FAILED",
  // "PROVIDER_RESPONSE_INVALID", or a keychain read code.
  boost::asio::awaitable<void> check(settings::ProviderKind kind, const settings::Provider& provider) const;

  // An HTTP client of its own for one provider request, trusting what the transport names.
  net::HttpClient http(std::chrono::milliseconds limit) const;
  // The POST of `body` to the provider's chat endpoint with its key ("PROVIDER_URL_INVALID").
  static net::Request chat_request(const settings::Provider& provider, const std::string& key,
                                   const json::Ordered& body);

 private:
  ProviderKeys keys_;
  ProviderTransport transport_;
  ProviderCheckTimings check_timings_;
};

}  // namespace quorvel::providers
