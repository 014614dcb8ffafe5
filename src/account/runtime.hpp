// The account state of the running application: the account view, the three generations, the
// sign-in attempts in progress and the payment flow's records, behind the account lock (the lock of
// AccountState). One instance, made at start-up with the service client and shared by every copy of
// it. Generations: the identity generation rises with every committed sign-in and every cleared
// account; the login generation with every sign-in start, cancel and Apple expiry (0 when the account
// is cleared); the payment generation only when the payment window closes (0 when cleared). Work
// that waits on the network notes them under the lock and compares them again, under the lock,
// before each request and before it commits. Lock order: the session lock is released before the
// account lock is taken; the account lock comes before the client's token cache and profile cache
// locks and is never held across a network wait.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/account/records.hpp"
#include "src/account/view.hpp"
#include "src/gateway/account_state.hpp"
#include "src/gateway/gateway_client.hpp"

namespace quorvel::account {

// The Apple sign-in attempt whose web authentication runs.
struct PendingAppleLogin {
  std::string state;  // 43 characters each
  std::string nonce;
  std::string code_verifier;
  Uuid attempt_id;
  Instant expires_at;
  std::optional<Uuid> login_session_id;  // once the service has answered
  bool completing = false;               // a callback took the attempt up
};

// The WeChat login session whose QR page is shown.
struct WechatLoginSession {
  std::string authorization_url;
  Uuid login_session_id;
  Instant expires_at;
};

// The idempotency key of an order creation whose outcome is not known yet: the price code of a new
// order, or "upgrade:" and the quote id of an upgrade order.
struct PendingCreateKey {
  std::string label;
  Uuid key;
};

class AccountRuntime final : public AccountState {
 public:
  std::uint64_t identity_generation() const override QV_REQUIRES(mutex_) { return identity_generation_; }
  void renewal_started() override QV_REQUIRES(mutex_);
  void renewal_failed() override QV_REQUIRES(mutex_);
  void session_stored(const AccountProfile& profile) override QV_REQUIRES(mutex_);
  void cleared() override QV_REQUIRES(mutex_);

  // A sign-in was stored (store_account_locked, under the same hold): the identity generation
  // raised, membership and usage "loading", the payment part initial, every pending sign-in
  // dropped, loginState "success".
  void identity_committed() QV_REQUIRES(mutex_);
  // Any running sign-in cancelled: the login generation raised; loginState "cancelled" when one was
  // pending; the pending attempts dropped; no expiry shown.
  void cancel_login() QV_REQUIRES(mutex_);
  // The idempotency key of the order creation under way: the one held (whatever its label: a
  // creation for another label is for the caller to refuse), else `label` with a fresh random
  // version-4 UUID, held from now on.
  PendingCreateKey pending_create_key(std::string_view label) QV_REQUIRES(mutex_);

  AccountView view QV_GUARDED_BY(mutex_);
  std::uint64_t login_generation QV_GUARDED_BY(mutex_) = 0;
  std::uint64_t payment_generation QV_GUARDED_BY(mutex_) = 0;
  std::optional<PendingAppleLogin> pending_apple QV_GUARDED_BY(mutex_);
  std::optional<WechatLoginSession> pending_wechat QV_GUARDED_BY(mutex_);
  // A sign-in request (the creation of a login session, a poll, the code exchange) is on the network.
  bool login_busy QV_GUARDED_BY(mutex_) = false;
  std::optional<Order> current_order QV_GUARDED_BY(mutex_);
  std::optional<PendingCreateKey> pending_create QV_GUARDED_BY(mutex_);
  bool payment_busy QV_GUARDED_BY(mutex_) = false;
  bool qr_shown QV_GUARDED_BY(mutex_) = false;
  std::uint32_t payment_failures QV_GUARDED_BY(mutex_) = 0;

 private:
  void reset_payment() QV_REQUIRES(mutex_);

  std::uint64_t identity_generation_ QV_GUARDED_BY(mutex_) = 0;
};

// The runtime `client` was built with; throws std::logic_error for a client built with another.
AccountRuntime& runtime_of(const GatewayClient& client);

// A copy of the view, taken under the account lock.
AccountView view_of(const GatewayClient& client);

// What the state Snapshot shows of the account: signed in while a profile is cached (whatever
// authState says), and that profile's display name.
struct PublishedAccount {
  bool signed_in = false;
  std::optional<std::string> display_name;
};
PublishedAccount published_account(const GatewayClient& client);

}  // namespace quorvel::account
