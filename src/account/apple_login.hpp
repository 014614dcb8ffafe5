// Sign in with Apple as a web flow: the attempt's values (state, nonce and PKCE code verifier, 32
// random bytes each), the login session the service opens for them and the check of the Apple
// authorisation URL it answers, the attempt's deadline (the earlier of five minutes and the service's
// expiry), and the completion: the callback URL read against the pending attempt (once: a second
// completion of the same attempt does nothing), its exchange code traded for the account's session
// with the code verifier, the identity checked against /v1/me, and the session stored and committed,
// or, when the attempt was overtaken meanwhile, revoked. Every step follows the login state of the
// account runtime (generations, the login-in-flight flag, the attempt id); the account lock is held
// for short steps only. Callback URLs are outside input: one that fails its checks changes nothing
// (an opened URL) or ends the attempt with "APPLE_LOGIN_INVALID_CALLBACK" (the window's own).
// Failures throw quorvel::Failure with the code; no token, code or body reaches a log line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "src/account/runtime.hpp"
#include "src/account/sign_in_urls.hpp"
#include "src/gateway/gateway_client.hpp"

namespace quorvel::account {

// The custom scheme the Apple sign-in returns on: "<scheme>://apple/callback?...".
inline constexpr std::string_view kAppleCallbackScheme = "com.halvenmoor.quorvel.macos.auth";

struct AppleAttemptValues {
  std::string state;  // each 43 characters of URL-safe Base64 without padding
  std::string nonce;
  std::string code_verifier;
  std::string code_challenge;  // of the verifier, S256
};
AppleAttemptValues make_apple_attempt_values();

// The Apple authorisation URL's rule: Apple's page origin, path "/auth/authorize", no fragment, and
// exactly the six keys client_id, redirect_uri (the service's "/v1/auth/apple/callback"),
// response_type "code id_token", response_mode "form_post", state (16 to 256 unreserved
// characters) and nonce (the SHA-256 of `nonce` in lower-case hexadecimal). "ACCOUNT_INVALID_RESPONSE",
// or "APPLE_LOGIN_INVALID_CALLBACK" for a key given twice.
void check_apple_authorization_url(std::string_view text, const SignInOrigins& origins, std::string_view nonce);

struct AppleStart {
  Uuid attempt_id;
  std::string authorization_url;
  Instant deadline;
};

// Steps after the cancel that precedes every start: the attempt made and its login session asked
// for. "ACCOUNT_BUSY" while a sign-in request runs or an attempt is pending; "LOGIN_CANCELLED" when
// the attempt was overtaken (only a passed deadline leaves "error"); else the gate's, the device
// token's or the request's code, or "ACCOUNT_INVALID_RESPONSE", each left as loginState "error".
boost::asio::awaitable<AppleStart> begin_apple_web_login(const GatewayClient& client);

// Waits until `deadline`, then ends the attempt with "APPLE_LOGIN_EXPIRED" when it is still pending;
// true when it ended it.
boost::asio::awaitable<bool> expire_apple_login(const GatewayClient& client, Uuid attempt_id, Instant deadline);

// What a callback URL says for the pending attempt: its exchange code, or the error code it carries
// (allow-listed, else "APPLE_LOGIN_FAILED"). Throws "APPLE_LOGIN_INVALID_CALLBACK" for a URL that is
// not the attempt's callback: another scheme, host, path, port, user or fragment, other than exactly
// state, loginSessionId and one of error and exchangeCode, another state or login session, or an
// exchange code that is not 32 to 512 letters, digits, "-" and "_" beginning "mu_aw_".
struct CallbackOutcome {
  std::optional<std::string> exchange_code;
  std::optional<std::string> error_code;
};
CallbackOutcome callback_outcome(std::string_view url, const PendingAppleLogin& pending);

// Completes the attempt `attempt_id` from its callback URL or its native error code: true when the
// account state changed, false when there was nothing to do (no such attempt, already taken up, or
// overtaken meanwhile); the ending's code when it failed (already in the view).
boost::asio::awaitable<bool> finish_apple_web_login(const GatewayClient& client, Uuid attempt_id,
                                                    std::optional<std::string> callback_url,
                                                    std::optional<std::string> error_code);

// An opened URL checked against the pending attempt that no completion took up: that attempt's id
// when the URL is its callback, nothing (and no change) otherwise.
std::optional<Uuid> opened_callback_attempt(const GatewayClient& client, std::string_view url);

}  // namespace quorvel::account
