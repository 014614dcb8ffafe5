/*
 * Answers what a file route needs to know, handing the model check and the key read to the
 * blocking pool and awaiting the service for the catalogue.
 */
#include "src/app/file_route_resources.hpp"

#include "src/runtime/blocking_pool.hpp"

namespace quorvel {

boost::asio::awaitable<bool> ServiceRouteResources::local_model_ready() const {
  co_return co_await runtime::spawn_blocking([this] { return local_asr_->ready(); });
}

boost::asio::awaitable<std::optional<std::string>> ServiceRouteResources::speech_provider_key(
    std::string_view provider_id) const {
  // The job owns its copy of the id but holds `this` bare, so the object must outlive the await.
  co_return co_await runtime::spawn_blocking(
      [this, id = std::string(provider_id)] { return gateway_.provider_key(settings::ProviderKind::Speech, id); });
}

boost::asio::awaitable<std::vector<file_transcription::CatalogueModel>> ServiceRouteResources::catalogue() const {
  std::vector<file_transcription::CatalogueModel> out;
  for (auto& model : co_await gateway_.asr_models()) out.push_back({std::move(model.id), std::move(model.kind)});
  co_return out;
}

}  // namespace quorvel
