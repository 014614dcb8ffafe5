#include "src/gateway/model_catalogue.hpp"

#include "base/failure.hpp"
#include "base/log.hpp"
#include "src/gateway/gateway_client.hpp"

namespace quorvel {
namespace gateway {

std::vector<AsrModel> read_model_catalogue(std::string_view body) {
  std::vector<AsrModel> all;
  try {
    all = json::from_text<std::vector<AsrModel>>(body);
  } catch (const Failure&) { throw Failure("MODEL_CATALOG_INVALID"); }
  std::vector<AsrModel> kept;
  for (auto& model : all)
    if ((model.kind == "speech" || model.kind == "text") && !model.id.empty()) kept.push_back(std::move(model));
  return kept;
}

json::Ordered model_catalogue_json(const std::vector<AsrModel>& models) { return json::encode(models); }

}  // namespace gateway

boost::asio::awaitable<std::vector<AsrModel>> GatewayClient::asr_models() const {
  co_await require_cloud_dictation();
  // The device's token only: a signed-out user gets the catalogue too. One renewal after a 401; a
  // second 401 forgets the token and fails "AUTH_EXPIRED".
  const net::Response reply = co_await send_authenticated(RequestAuth::Device, true, [this] {
    net::Request request;
    request.url = endpoint("/v1/models");
    return request;
  });
  co_return gateway::read_model_catalogue(reply.body);
}

}  // namespace quorvel
