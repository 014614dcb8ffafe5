/*
 * Carries out the transitions of the account state, rewriting the view and the sign-in and payment
 * records under a lock the caller already holds, so that readers taking the lock see no half-made
 * change. A committed sign-in and a clearing raise the identity generation, which makes work begun
 * for the former account stale; a renewal leaves it alone, so such work may go on. The free
 * functions find the runtime behind a client and hand out copies.
 */
#include "src/account/runtime.hpp"

#include <stdexcept>

namespace quorvel::account {

void AccountRuntime::renewal_started() { view.authState = "refreshing"; }

void AccountRuntime::renewal_failed() {
  view.authState = "authFailed";
  view.errorCode = "AUTH_REFRESH_FAILED";
  view.membership.reset();
  view.usage.reset();
}

void AccountRuntime::session_stored(const AccountProfile& profile) {
  view.authState = "signedIn";
  view.displayName = profile.displayName;
  // An id that is absent or does not parse is shown as none.
  const auto id = profile.id ? uuid::parse(*profile.id) : std::nullopt;
  view.accountId = id ? std::optional<std::string>(uuid::hyphenated(*id)) : std::nullopt;
  view.avatarDataUrl.reset();
  view.errorCode.reset();
}

// Leaves payment_generation as it is: both callers raise the identity generation, which already
// makes a running payment action stale.
void AccountRuntime::reset_payment() {
  view.payment = PaymentView{};
  current_order.reset();
  pending_create.reset();
  payment_busy = false;
  qr_shown = false;
  payment_failures = 0;
}

void AccountRuntime::cleared() {
  view = AccountView{};
  ++identity_generation_;
  login_generation = 0;
  // Going back to 0 does not revive old payment work: an action that noted identity 4 and payment
  // 0 now finds identity 5.
  payment_generation = 0;
  pending_apple.reset();
  pending_wechat.reset();
  login_busy = false;
  reset_payment();
}

void AccountRuntime::identity_committed() {
  ++identity_generation_;
  view.membership.reset();
  view.usage.reset();
  view.membershipState = "loading";
  view.usageState = "loading";
  reset_payment();
  pending_wechat.reset();
  pending_apple.reset();
  login_busy = false;
  view.loginExpiresAt.reset();
  view.loginState = "success";
}

void AccountRuntime::cancel_login() {
  // Taken before the resets below, after which it would be false.
  const bool pending = pending_wechat || login_busy || pending_apple;
  ++login_generation;
  pending_apple.reset();
  pending_wechat.reset();
  login_busy = false;
  if (pending) view.loginState = "cancelled";
  view.loginExpiresAt.reset();
}

PendingCreateKey AccountRuntime::pending_create_key(std::string_view label) {
  if (!pending_create) pending_create = PendingCreateKey{std::string(label), Uuid{uuid::random_v4()}};
  return *pending_create;
}

AccountRuntime& runtime_of(const GatewayClient& client) {
  auto* runtime = dynamic_cast<AccountRuntime*>(&client.account_state());
  if (!runtime) throw std::logic_error("the service client was built without the account runtime");
  return *runtime;
}

AccountView view_of(const GatewayClient& client) {
  AccountRuntime& runtime = runtime_of(client);
  MutexLock hold(runtime.lock());
  return runtime.view;
}

PublishedAccount published_account(const GatewayClient& client) {
  const auto profile = client.cached_profile();
  if (!profile) return {};
  return {true, profile->displayName};
}

}  // namespace quorvel::account
