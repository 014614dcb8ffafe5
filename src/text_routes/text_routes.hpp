// The AI text requests by the settings' text model: one system prompt and one user text to the
// selected text provider or to the service's text endpoint (ai_text.cpp), the voice assistant on
// top of it, and the exchange of a long text's units with the service's capabilities
// (long_text_exchange.cpp). Copies share the service client; the coroutines run on any executor.
// Failures throw quorvel::Failure with an AI_, PROVIDER_, LONG_TEXT_ or service code.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "src/gateway/gateway_client.hpp"
#include "src/long_text/exchange.hpp"
#include "src/providers/cancel.hpp"
#include "src/providers/client.hpp"
#include "src/reference_context/reference_context.hpp"
#include "src/settings/document.hpp"
#include "src/text_processing/voice_assistant.hpp"

namespace quorvel::text_routes {

class TextRoutes final : public long_text::UnitExchange {
 public:
  TextRoutes(GatewayClient gateway, providers::ProviderClient providers);

  const GatewayClient& gateway() const { return gateway_; }
  const providers::ProviderClient& providers() const { return providers_; }
  // The same routes reading the providers' keys from `keys`; the service client's own keychain
  // access then prompts only when the keys' mode allows.
  TextRoutes with_keys(providers::ProviderKeys keys) const;

  // One system prompt and one user text to the selected text provider (with the image when there
  // is one) or to the service (never with an image), the model's text passed by
  // providers::bounded_text; "TEXT_MODEL_DISABLED" when the text model is off, "AI_REQUEST_STALE"
  // once `cancel` is seen set.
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

  // Long-text processing: the service's limits, asked without credentials, and the answer to one
  // unit from the selected text provider or the service, each reply checked for confirmed completion.
  boost::asio::awaitable<long_text::LongTextLimits> long_text_limits() const override;
  boost::asio::awaitable<std::string> long_text_unit(const settings::DictationSettings& settings,
                                                     const long_text::LongTextUnit& unit) const override;

 private:
  GatewayClient gateway_;
  providers::ProviderClient providers_;
};

}  // namespace quorvel::text_routes
