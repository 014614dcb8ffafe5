// Membership and usage of the signed-in account: fetched on demand (commercial_summary, which
// stores nothing) and refreshed into the account view (refresh_account_details, each record with
// its state, a failed record never failing the refresh). Both send their requests one after the
// other on the caller's coroutine and take the account lock only for short steps. Failures throw
// quorvel::Failure with the code.
#pragma once

#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "src/account/records.hpp"
#include "src/account/view.hpp"
#include "src/gateway/gateway_client.hpp"

namespace quorvel::account {

// The bootstrap's code or "ACCOUNT_DISABLED", then the membership request's code (the usage is then
// not asked), then the usage request's; a 2xx body that is not the record "NETWORK_REQUEST_FAILED".
boost::asio::awaitable<std::pair<MembershipSummary, UsageSummary>> commercial_summary(const GatewayClient& client);
// {"membership":...,"usage":...}
json::Ordered to_json(const std::pair<MembershipSummary, UsageSummary>& summary);

// The state a record's outcome leaves: "authError", "networkError" or "unavailable" for a failure's
// whole text (exact codes only).
std::string_view record_state(std::string_view failure_code);

// Fails only with the gate's code (require_account without billing) or "ACCOUNT_REQUIRED" when
// authState is not "signedIn"; answers the view as the commit (or a newer identity) left it.
boost::asio::awaitable<AccountView> refresh_account_details(const GatewayClient& client);

}  // namespace quorvel::account
