// What file transcription's settings check asks of the program, answered by the service client and
// the on-device recogniser: the package check and the keychain read run on the blocking pool, the
// catalogue is the service's. Thread-safe; the awaitables run on the application's runtime.
#pragma once

#include <memory>

#include "src/file_transcription/route.hpp"
#include "src/gateway/gateway_client.hpp"
#include "src/local_asr/local_asr.hpp"

namespace quorvel {

class ServiceRouteResources final : public file_transcription::RouteResources {
 public:
  ServiceRouteResources(GatewayClient gateway, std::shared_ptr<const local_asr::LocalAsr> local_asr)
      : gateway_(std::move(gateway)), local_asr_(std::move(local_asr)) {}

  boost::asio::awaitable<bool> local_model_ready() const override;
  boost::asio::awaitable<std::optional<std::string>> speech_provider_key(std::string_view provider_id) const override;
  boost::asio::awaitable<std::vector<file_transcription::CatalogueModel>> catalogue() const override;

 private:
  GatewayClient gateway_;
  std::shared_ptr<const local_asr::LocalAsr> local_asr_;
};

}  // namespace quorvel
