// The Apple sign-in's web authentication: Apple's authorisation page in a window of its own on a web
// session that keeps no cookies or site data and has no command bridge; its navigation to the
// program's callback scheme is the sign-in's completion. At most one runs; starting another ends
// the one before without a word. The window shell implements it; the stand-in below serves where
// no window can be shown (the sign-in then ends "APPLE_LOGIN_UNAVAILABLE"; a callback can still
// arrive as an opened URL). Thread-safe: start and cancel only hand their work to the main thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace quorvel {

class AppleSignInWindow {
 public:
  // The completion of a started attempt, on the main thread, at most once and never after a cancel:
  // the callback URL, or the error code ("APPLE_LOGIN_CANCELLED" when the user closed the window,
  // "APPLE_LOGIN_UNAVAILABLE" when it could not be shown, "APPLE_LOGIN_FAILED" for any other end).
  using Done = std::function<void(std::optional<std::string> callback_url, std::optional<std::string> error_code)>;

  virtual ~AppleSignInWindow() = default;
  // Starts attempt `attempt_id` on `url`; false, with nothing started, when it cannot even try.
  virtual bool start(std::string attempt_id, std::string url, Done done) = 0;
  // Ends attempt `attempt_id`'s session (an empty id: whichever runs) without its completion.
  virtual void cancel(std::string attempt_id) = 0;
};

class NoAppleSignInWindow final : public AppleSignInWindow {
 public:
  bool start(std::string, std::string, Done) override { return false; }
  void cancel(std::string) override {}
};

}  // namespace quorvel
