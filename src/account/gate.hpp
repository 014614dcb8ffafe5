// The gates of the account-only features. account_access::require_account is the local one, from
// the state in memory alone (any thread, no wait): it copies the view's authState and errorCode under
// the account lock, lets it go, then asks the profile cache. account::require_account asks the
// service's bootstrap whether accounts (and, for billing, WeChat Pay) are switched on; it does not
// look at the session. Failures throw quorvel::Failure with the code.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "src/gateway/gateway_client.hpp"

namespace quorvel::account_access {

// The local gate's code: none for "signedIn" with a cached profile, "ACCOUNT_REQUIRED" for
// "signedOut", "ACCOUNT_SESSION_EXPIRED" for "authFailed" with exactly "AUTH_EXPIRED", else
// "ACCOUNT_RESTORE_REQUIRED".
std::optional<std::string_view> gate_code(std::string_view auth_state, const std::optional<std::string>& error_code,
                                          bool profile_cached);

// The gate's code for `client`'s account, or none.
std::optional<std::string_view> missing_account(const GatewayClient& client);
void require_account(const GatewayClient& client);

}  // namespace quorvel::account_access

namespace quorvel::account {

// The bootstrap's own failure, "ACCOUNT_DISABLED" when its `account` switch is off, then with
// `billing` "BILLING_DISABLED" when `wechatNativeBilling` is off.
boost::asio::awaitable<void> require_account(const GatewayClient& client, bool billing);

}  // namespace quorvel::account
