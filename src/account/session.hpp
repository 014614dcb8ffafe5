// The account session: its restoration from the refresh token in the keychain item
// "account-refresh-v1", the check of a new sign-in's identity, the sign-out, the account actions
// (sign out everywhere, delete the account) and the cancel of a running sign-in. Each runs on the
// caller's coroutine; the account lock is taken for short steps only, the keychain is reached on the
// blocking pool. Concurrent changes are told by the identity generation: work overtaken by a
// sign-out or a new sign-in ends without writing into the newer session. Failures throw
// quorvel::Failure with the code; no token, code or body reaches a log line.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "src/gateway/gateway_client.hpp"

namespace quorvel::account {

// True when a stored session was restored with its details loaded; false when there was nothing
// to do (accounts off, no item, an unreadable item discarded) or another change overtook it.
// Fails with the bootstrap's code, the keychain's code, the token exchange's code (the view as the
// renewal left it), the profile request's code ("authFailed", the item kept) or the details' gate.
boost::asio::awaitable<bool> restore_account(const GatewayClient& client);

// GET /v1/me with the new access token of `reply`: its profile, when both it and the reply's user
// carry the same id ("ACCOUNT_INVALID_RESPONSE" otherwise).
boost::asio::awaitable<AccountProfile> validate_account_identity(const GatewayClient& client,
                                                                 const AccountTokenResponse& reply);

// Signs out here: waits for a running token renewal, clears the account, deletes the keychain item,
// then tells the service with the access token it had (the outcome ignored). A refused deletion
// leaves "authFailed" with "ACCOUNT_KEYCHAIN_DELETE_FAILED" and fails with that code.
boost::asio::awaitable<void> logout(const GatewayClient& client);

// One account mutation with exactly one attempt: the device token obtained, then the account token
// ("ACCOUNT_REQUIRED" without one) as the bearer. 401 forgets both ("AUTH_EXPIRED"; the account
// cleared while the token was current); another failure status the decoded code, nothing cleared;
// 2xx clears the account and deletes the keychain item ("ACCOUNT_KEYCHAIN_DELETE_FAILED" when that
// is refused).
boost::asio::awaitable<void> account_action(const GatewayClient& client, std::string_view method,
                                            std::string_view path);

// Cancels any running sign-in in the account runtime (the native session and the login window are
// the application's).
void cancel_login(const GatewayClient& client);

}  // namespace quorvel::account
