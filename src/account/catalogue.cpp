/*
 * Gathers two public answers of the service into one value, one request after the other, and
 * writes that value as a single JSON object.
 */
#include "src/account/catalogue.hpp"

#include "src/account/requests.hpp"

namespace quorvel::account {

namespace asio = boost::asio;

asio::awaitable<Catalogue> membership_catalog(const GatewayClient& client) {
  Catalogue catalogue;
  catalogue.plans = co_await public_json<Plans>(client, "/v1/plans");
  catalogue.prices = co_await public_json<Prices>(client, "/v1/membership/prices");
  co_return catalogue;
}

json::Ordered to_json(const Catalogue& catalogue) {
  json::Ordered out = json::Ordered::object();
  // The inner list is encoded, not its record, so "plans" is directly an array.
  out["plans"] = json::encode(catalogue.plans.plans);
  out["prices"] = json::encode(catalogue.prices.prices);
  out["paidUpgradeEnabled"] = catalogue.prices.paidUpgradeEnabled;
  return out;
}

}  // namespace quorvel::account
