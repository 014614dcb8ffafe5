// The fake service's WeChat QR sign-in: the login sessions it creates, their authorisation (given by
// the service itself on a session's third poll, as if the user had scanned the code while the first
// two were pending, or at the service's callback, as a person's press on the stand-in QR page that
// the service serves at its own "/connect/qrconnect" ends), and the
// one-time exchange code that the sign-in trades for the account's tokens. Not thread-safe: the
// service uses it under its own lock.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::fakes {

class WechatLogins {
 public:
  // `origin`: the service's own, where its callback and the stand-in QR page are.
  explicit WechatLogins(std::string origin) : origin_(std::move(origin)) {}

  // A new session: {"loginSessionId", "authorizationUrl", "expiresAt"} (five minutes from `now`).
  std::string create(std::chrono::system_clock::time_point now);
  // The session's status ({"status":"PENDING"}, then "AUTHORIZED" with its "exchangeCode", then
  // "CONSUMED" once the code was traded); nothing for an unknown id.
  std::optional<std::string> poll(std::string_view id);
  // The callback with the session's state: authorises it. False for a state of no session.
  bool authorize(std::string_view state);
  // Trades an exchange code: true once per authorised session's code.
  bool redeem(std::string_view code);
  // The stand-in QR page of the session with `state`: a button that goes on to the callback, as
  // WeChat's page does once the code was scanned. Nothing for a state of no session.
  std::optional<std::string> page(std::string_view state) const;

 private:
  struct Session {
    std::string state;
    std::string code;
    int polls = 0;
    bool authorized = false;
    bool consumed = false;
  };
  static constexpr int kPendingPolls = 2;

  std::string origin_;
  std::map<std::string, Session, std::less<>> sessions_;  // by login session id
};

}  // namespace quorvel::fakes
