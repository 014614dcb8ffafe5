#include "src/account/catalogue.hpp"

#include "src/account/requests.hpp"

namespace quorvel::account {
namespace {

namespace asio = boost::asio;

template <class T>
asio::awaitable<T> public_record(const GatewayClient& client, std::string_view path) {
  net::Request request;
  request.url = client.endpoint(path);
  co_return decode_account<T>(co_await client.send(std::move(request)));
}

}  // namespace

asio::awaitable<Catalogue> membership_catalog(const GatewayClient& client) {
  Catalogue catalogue;
  catalogue.plans = co_await public_record<Plans>(client, "/v1/plans");
  catalogue.prices = co_await public_record<Prices>(client, "/v1/membership/prices");
  co_return catalogue;
}

json::Ordered to_json(const Catalogue& catalogue) {
  json::Ordered out = json::Ordered::object();
  out["plans"] = json::encode(catalogue.plans.plans);
  out["prices"] = json::encode(catalogue.prices.prices);
  out["paidUpgradeEnabled"] = catalogue.prices.paidUpgradeEnabled;
  return out;
}

}  // namespace quorvel::account
