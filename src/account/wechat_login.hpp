// The WeChat QR sign-in: the login session the service creates (reused while one is pending and
// unexpired), the polls of its status and the exchange of its one-time code for the account's
// session, which is then checked against /v1/me, stored (the refresh token in the keychain) and
// committed. Every step follows the login state of the account runtime: the login-in-flight flag
// keeps two requests of the flow from overlapping, and the identity and login generations, noted
// under the account lock, drop whatever a cancel, a new attempt or a sign-out overtook. Runs on the
// caller's coroutine; the account lock is held for short steps only, never across a request.
// Failures throw quorvel::Failure with the code; no token, code or body reaches a log line.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "src/account/runtime.hpp"
#include "src/account/sign_in_urls.hpp"
#include "src/gateway/gateway_client.hpp"

namespace quorvel::account {

// The origins the client's configuration trusts for the sign-in pages.
SignInOrigins sign_in_origins(const GatewayClient& client);

// The pending session when it is still valid (nothing sent), else a new one: "ACCOUNT_BUSY" while
// a sign-in request is on the network; "LOGIN_CANCELLED" when a cancel or another attempt overtook
// the creation (nothing changed); else the bootstrap's code, "ACCOUNT_DISABLED", the request's code
// or "ACCOUNT_INVALID_RESPONSE" (an authorisation URL failing its rule, an expiry already past),
// each left in the view as loginState "error".
boost::asio::awaitable<WechatLoginSession> begin_wechat_login(const GatewayClient& client);

// What a poll answers: the view after it, and the code the command answers instead (storing the new
// session failed, or the details' refresh after it did).
struct WechatPoll {
  AccountView view;
  std::optional<std::string> failure;
};

// One poll of the pending session: nothing sent while a request of the flow runs, without a pending
// session, or past its expiry ("expired" with "WECHAT_LOGIN_EXPIRED"); otherwise its status read
// and, once authorised, the code exchanged, the identity checked and the session stored and
// committed, with membership and usage refreshed. An outcome a cancel, a new attempt or a sign-out
// overtook is dropped.
boost::asio::awaitable<WechatPoll> poll_wechat_login(const GatewayClient& client);

}  // namespace quorvel::account
