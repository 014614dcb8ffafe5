// The fake service's Sign in with Apple: the login sessions it opens for a client's state, nonce and
// PKCE challenge, a stand-in for Apple's authorisation page on the service's own origin (a button
// that goes on to the service's callback, as Apple's form post does), the callback that sends the
// browser on to the program's scheme with a one-time exchange code, and the exchange of that code
// with the session id and the code verifier. Not thread-safe: the service uses it under its lock.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::fakes {

class AppleLogins {
 public:
  // `origin`: the service's own, where the stand-in page and the callback are.
  explicit AppleLogins(std::string origin) : origin_(std::move(origin)) {}

  // A new session for the request body {codeChallenge, codeChallengeMethod, nonce, state}:
  // {"loginSessionId", "authorizationUrl", "expiresAt"} (`lifetime` from `now`); nothing for a body
  // without those members.
  std::optional<std::string> create(std::string_view body, std::chrono::system_clock::time_point now,
                                    std::chrono::seconds lifetime);
  // The stand-in authorisation page of the session whose Apple state is `state`.
  std::optional<std::string> page(std::string_view state) const;
  // The program's callback URL for the session whose Apple state is `state`.
  std::optional<std::string> callback(std::string_view state);
  // Trades {exchangeCode, loginSessionId, codeVerifier}: true once per callback's code with the
  // session's verifier.
  bool redeem(std::string_view body);

 private:
  struct Session {
    std::string login_session_id;
    std::string client_state;
    std::string challenge;
    std::string code;
    bool consumed = false;
  };
  std::string origin_;
  std::map<std::string, Session, std::less<>> sessions_;  // by the fake's own Apple state
};

}  // namespace quorvel::fakes
