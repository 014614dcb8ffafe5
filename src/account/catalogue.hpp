// The membership catalogue: the plans and the prices the service offers, asked afresh on every call
// with no token (signed out too) and answered in the service's order, nothing stored. Runs on the
// caller's coroutine, takes no lock. Failures throw quorvel::Failure: "NETWORK_TIMEOUT",
// "NETWORK_REQUEST_FAILED", an allow-listed service code or "ACCOUNT_SERVICE_UNAVAILABLE",
// "ACCOUNT_INVALID_RESPONSE"; the prices are not asked when the plans fail.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "src/account/records.hpp"
#include "src/gateway/gateway_client.hpp"

namespace quorvel::account {

struct Catalogue {
  Plans plans;
  Prices prices;
};

boost::asio::awaitable<Catalogue> membership_catalog(const GatewayClient& client);
// {"plans":[...],"prices":[...],"paidUpgradeEnabled":...}
json::Ordered to_json(const Catalogue& catalogue);

}  // namespace quorvel::account
