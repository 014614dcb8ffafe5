// The account lock and what the service client's token path changes of the account runtime: the
// identity generation, and the session fields of the account view as a renewal, a stored session or
// a cleared account leaves them. The account subsystem implements it (account::AccountRuntime); the
// client holds the one instance all its copies share. lock() is the account lock, a plain mutex held
// only for short steps (the keychain write of a stored session included), never across a network
// wait; it comes before the client's token cache and profile cache locks. Every other member runs
// with it held.
#pragma once

#include <cstdint>

#include "base/mutex.hpp"
#include "src/gateway/tokens.hpp"

namespace quorvel {

class AccountState {
 public:
  virtual ~AccountState() = default;
  AccountState(const AccountState&) = delete;
  AccountState& operator=(const AccountState&) = delete;

  Mutex& lock() const QV_LOCK_RETURNED(mutex_) { return mutex_; }

  // Raised whenever the signed-in identity changes (a committed sign-in, a cleared account).
  virtual std::uint64_t identity_generation() const QV_REQUIRES(mutex_) = 0;
  // authState "refreshing" while the account token is renewed.
  virtual void renewal_started() QV_REQUIRES(mutex_) = 0;
  // A renewal failed for this identity: authState "authFailed" with "AUTH_REFRESH_FAILED", no
  // membership or usage.
  virtual void renewal_failed() QV_REQUIRES(mutex_) = 0;
  // A session was stored: authState "signedIn", the profile's name and id, no avatar, no error.
  virtual void session_stored(const AccountProfile& profile) QV_REQUIRES(mutex_) = 0;
  // The signed-out form; the identity generation raised, the login and payment generations 0.
  virtual void cleared() QV_REQUIRES(mutex_) = 0;

 protected:
  AccountState() = default;
  mutable Mutex mutex_;
};

}  // namespace quorvel
