/*
 * Runs purchase actions against the order service and folds the answers into the payment part of
 * the account view. payment_action claims payment_busy and notes the identity and payment
 * generations; run_action then chooses the requests, and the helpers compare those generations
 * under the lock before they write. close_payment moves the payment generation, so an action still
 * in flight loses its outcome. The lock is not held across a co_await, so state read before a
 * request may have changed after it. current_order, pending_create and qr_shown carry a purchase
 * from one action to the next.
 */
#include "src/account/payments.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/failure.hpp"
#include "src/account/gate.hpp"
#include "src/account/payment_qr.hpp"
#include "src/account/purchases.hpp"
#include "src/account/requests.hpp"
#include "src/account/runtime.hpp"
#include "src/account/summaries.hpp"

namespace quorvel::account {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kPricesPath = "/v1/membership/prices";
constexpr std::string_view kPendingOrderPath = "/v1/me/pending-order";
constexpr std::string_view kCodeUrlPrefix = "weixin://wxpay/";
// The length of the prefix itself.
constexpr std::size_t kShortestCodeUrl = 15;
constexpr std::size_t kLongestCodeUrl = 4096;
// Consecutive failed actions after which the QR code is no longer shown.
constexpr std::uint32_t kFailuresHidingQr = 5;

// The actions that may reach payment_action. "close" is absent because account_payment answers it
// earlier, with no request and no busy flag.
constexpr std::array<std::string_view, 8> kActions = {"load",     "quote", "create",  "upgrade",
                                                      "continue", "query", "refresh", "cancel"};

// Thrown inside an action whose generations moved: its outcome is dropped without error.
struct Stale {};

// The rule of every commit: nothing is written once either generation moved.
void require_current(const AccountRuntime& runtime, PaymentGenerations expected) QV_REQUIRES(runtime.lock()) {
  // The caller keeps the lock from this test through its writes; released in between, a close
  // could slip in and be overwritten.
  if (runtime.identity_generation() != expected.identity || runtime.payment_generation != expected.payment)
    throw Stale{};
}

// Image and flag go together: state_of reads the flag to tell "pending" from "pendingHidden", so a
// flag left set would announce an image that is gone.
void drop_qr(AccountRuntime& runtime) QV_REQUIRES(runtime.lock()) {
  runtime.view.payment.qrDataUrl.reset();
  runtime.qr_shown = false;
}

// An empty tail names the order itself; "/cancel" gives "/v1/orders/<id>/cancel".
std::string order_path(const Order& order, std::string_view tail = {}) {
  return "/v1/orders/" + order.orderId.text() + std::string(tail);
}

asio::awaitable<void> load_catalogue(const GatewayClient& client, PaymentGenerations expected) {
  const Prices catalogue = co_await public_json<Prices>(client, kPricesPath);
  AccountRuntime& runtime = runtime_of(client);
  MutexLock hold(runtime.lock());
  // Tested after the request has returned, so an answer that arrives after a close is dropped
  // before it touches the view.
  require_current(runtime, expected);
  runtime.view.payment.prices = catalogue.prices;
  runtime.view.payment.paidUpgradeEnabled = catalogue.paidUpgradeEnabled;
}

asio::awaitable<std::optional<Order>> fetch_current_order(const GatewayClient& client, PaymentGenerations expected) {
  const Pending pending =
      co_await account_json<Pending>(client, {.path = std::string(kPendingOrderPath), .generation = expected.identity});
  co_return pending.order;
}

// `order` (possibly none) becomes the current order; a known order ends the creation's key.
void adopt(const GatewayClient& client, const std::optional<Order>& order, PaymentGenerations expected) {
  AccountRuntime& runtime = runtime_of(client);
  MutexLock hold(runtime.lock());
  require_current(runtime, expected);
  // With no order this clears current_order but leaves pending_create, so a creation without a
  // known result keeps its key.
  runtime.current_order = order;
  if (order) runtime.pending_create.reset();
}

asio::awaitable<void> request_quote(const GatewayClient& client, PaymentGenerations expected) {
  AccountRuntime& runtime = runtime_of(client);
  {
    MutexLock hold(runtime.lock());
    // Decided from the flag held in the view, which load_catalogue fills; when it is off no
    // request is sent.
    if (!runtime.view.payment.paidUpgradeEnabled) throw Failure("UPGRADE_NOT_ENABLED");
  }
  json::Ordered body = json::Ordered::object();
  body["targetPlan"] = "MAX";
  // A refused token here ends the session rather than being renewed.
  const UpgradeQuote quote = co_await account_json<UpgradeQuote>(client, {.method = "POST",
                                                                          .path = "/v1/membership/upgrade-quotes",
                                                                          .body = std::move(body),
                                                                          .generation = expected.identity,
                                                                          .may_retry = false});
  MutexLock hold(runtime.lock());
  require_current(runtime, expected);
  runtime.view.payment.upgradeQuote = quote;
  runtime.view.payment.state = "ready";
}

// What an order creation sends and the label its idempotency key is held under.
struct Creation {
  std::string path;
  json::Ordered body;
  std::string label;
};

// Checks the purchase against the view and builds its request without changing any state. "create"
// needs a price code on offer; an upgrade ignores price_code and takes its id from the held quote.
Creation creation_of(const GatewayClient& client, std::string_view action,
                     const std::optional<std::string>& price_code) {
  AccountRuntime& runtime = runtime_of(client);
  MutexLock hold(runtime.lock());
  const PaymentView& payment = runtime.view.payment;
  json::Ordered body = json::Ordered::object();
  if (action == "create") {
    if (!price_code) throw Failure("PURCHASE_NOT_AVAILABLE");
    if (!price_on_offer(payment.prices, *price_code)) throw Failure("PRICE_NOT_FOUND");
    body["priceCode"] = *price_code;
    return {"/v1/orders", std::move(body), *price_code};
  }
  const UpgradeQuote& quote = held_quote(payment.upgradeQuote);
  if (!payment.paidUpgradeEnabled) throw Failure("UPGRADE_NOT_ENABLED");
  // The limit itself counts as expired: a quote valid until 12:00:00 is refused at 12:00:00.
  if (quote.quoteExpiresAt <= now_of(client)) throw Failure("UPGRADE_QUOTE_EXPIRED");
  body["quoteId"] = quote.quoteId.text();
  return {"/v1/orders/upgrades", std::move(body), creation_label(quote)};
}

// The order a creation leads to: the one created, or with "PENDING_ORDER_EXISTS" the service's
// current one (possibly none). The key stays held when the creation fails, so a retry of the same
// purchase sends it again.
asio::awaitable<std::optional<Order>> create_order(const GatewayClient& client, std::string_view action,
                                                   const std::optional<std::string>& price_code,
                                                   PaymentGenerations expected) {
  Creation creation = creation_of(client, action, price_code);
  Uuid key;
  {
    AccountRuntime& runtime = runtime_of(client);
    MutexLock hold(runtime.lock());
    require_current(runtime, expected);
    // A creation whose outcome is still unknown blocks a different one. If "create" for price A
    // failed and its key is still held, "create" for price B stops here before any request, while
    // A may be repeated.
    if (runtime.pending_create && runtime.pending_create->label != creation.label)
      throw Failure("PAYMENT_QUERY_REQUIRED");
    key = runtime.pending_create_key(creation.label).key;
  }
  std::optional<Order> outcome;
  // co_await is not allowed inside a catch handler, so the handler only sets this flag and the
  // follow-up request runs after it.
  bool exists = false;
  try {
    outcome = co_await account_json<Order>(client, {.method = "POST",
                                                    .path = std::move(creation.path),
                                                    .body = std::move(creation.body),
                                                    .generation = expected.identity,
                                                    .idempotency_key = key});
  } catch (const std::exception& error) {
    if (failure_code(error) != "PENDING_ORDER_EXISTS") throw;
    exists = true;
  }
  if (exists) outcome = co_await fetch_current_order(client, expected);
  adopt(client, outcome, expected);
  co_return outcome;
}

// The order here is the copy that came with the payment answer; run_action puts it in place of the
// one it held.
struct PayableOrder {
  Order order;
  std::string qr_data_url;
};

asio::awaitable<PayableOrder> native_payment(const GatewayClient& client, const Order& order,
                                             PaymentGenerations expected) {
  NativePayment payment = co_await account_json<NativePayment>(
      client, {.method = "POST", .path = order_path(order, "/wechat-native"), .generation = expected.identity});
  // A reference into payment, which therefore has to stay intact until the image is made; only its
  // order is moved out, at the very end.
  const std::string& url = payment.codeUrl;
  // The answer must be for the order asked about, or the page would show a code that pays for
  // another one.
  if (payment.order.orderId != order.orderId || url.size() < kShortestCodeUrl || !url.starts_with(kCodeUrlPrefix) ||
      url.size() > kLongestCodeUrl)
    throw Failure("PAYMENT_INVALID_RESPONSE");
  std::optional<std::string> image = qr_data_url(url);
  if (!image) throw Failure("PAYMENT_QR_UNAVAILABLE");
  co_return PayableOrder{std::move(payment.order), std::move(*image)};
}

// "PAID" is judged before expiry, so an order paid in time stays "paid" or "reconciling" however
// late it is read. Expiry matters only for the other two known statuses: "PENDING_PAYMENT" with
// expiresAt equal to now is already "expired". A status not listed gives "unknown".
std::string_view state_of(const Order& order, bool qr_shown, Instant now) {
  const bool lapsed = order.expiresAt <= now;
  if (order.status == "PAID") return order.membershipApplied ? "paid" : "reconciling";
  if (order.status == "CLOSED") return lapsed ? "expired" : "closed";
  if (order.status == "PENDING_PAYMENT") return lapsed ? "expired" : qr_shown ? "pending" : "pendingHidden";
  return "unknown";
}

// Folds the order into the view; true when it is paid and applied (membership and usage to be read
// again).
bool apply(const GatewayClient& client, const Order& order, std::optional<std::string> qr,
           PaymentGenerations expected) {
  const Instant now = now_of(client);
  AccountRuntime& runtime = runtime_of(client);
  MutexLock hold(runtime.lock());
  require_current(runtime, expected);
  runtime.payment_failures = 0;
  PaymentView& payment = runtime.view.payment;
  // Has to precede state_of below, which reads qr_shown. Without a new image the old one and its
  // flag stay, so a "query" on an unpaid order keeps showing "pending".
  if (qr) {
    payment.qrDataUrl = std::move(*qr);
    runtime.qr_shown = true;
  }
  payment.plan = order.plan;
  payment.billingCycle = order.billingCycle;
  payment.currency = order.currency;
  payment.amountFen = order.amountFen;
  payment.expiresAt = order.expiresAt;
  payment.state = state_of(order, runtime.qr_shown, now);
  // The image survives only in "pending"; a paid, closed or expired order must not leave a code on
  // the page.
  if (payment.state != "pending") drop_qr(runtime);
  const bool settled = order.status == "PAID" && order.membershipApplied;
  // An order paid but not yet applied stays current, so later queries can follow it until the
  // membership arrives. An expired unpaid one stays too, until the service reports it closed.
  if (settled || order.status == "CLOSED") runtime.current_order.reset();
  else runtime.current_order = order;
  return settled;
}

// No current order: the purchase starts over from the catalogue.
void reset_to_ready(const GatewayClient& client, PaymentGenerations expected) {
  AccountRuntime& runtime = runtime_of(client);
  MutexLock hold(runtime.lock());
  require_current(runtime, expected);
  // Starting from a new view drops the quote, the error code, the image and the old order's
  // amounts; only the catalogue fields are carried over.
  PaymentView fresh;
  fresh.state = "ready";
  fresh.prices = std::move(runtime.view.payment.prices);
  fresh.paidUpgradeEnabled = runtime.view.payment.paidUpgradeEnabled;
  runtime.view.payment = std::move(fresh);
  runtime.qr_shown = false;
  runtime.payment_failures = 0;
}

// Finds the order, acts on it, then applies the answer. The order is current_order or, for "load",
// "continue" and the two creating actions, the service's pending one; only a creating action goes
// on to make a new one. With no order, "query", "refresh" and "cancel" send nothing and end in
// reset_to_ready.
asio::awaitable<void> run_action(const GatewayClient& client, std::string_view action,
                                 const std::optional<std::string>& price_code, PaymentGenerations expected) {
  // A quote concerns no order, so it ends before the order steps.
  if (action == "quote") {
    co_await request_quote(client, expected);
    co_return;
  }
  if (action == "load") co_await load_catalogue(client, expected);
  std::optional<Order> order;
  {
    AccountRuntime& runtime = runtime_of(client);
    MutexLock hold(runtime.lock());
    order = runtime.current_order;
  }
  const bool creating = action == "create" || action == "upgrade";
  if (!order && (creating || action == "load" || action == "continue")) {
    order = co_await fetch_current_order(client, expected);
    adopt(client, order, expected);
    if (!order && creating) order = co_await create_order(client, action, price_code, expected);
  }
  if (!order) {
    reset_to_ready(client, expected);
    co_return;
  }
  std::optional<std::string> qr;
  const Instant now = now_of(client);
  const bool payable = order->status == "PENDING_PAYMENT" && order->expiresAt > now;
  // "load", and a creating action whose order is no longer payable, match neither branch; their
  // order is applied as it stands.
  if ((creating || action == "continue") && payable) {
    // The purchase may have been closed during the requests above; leaving here avoids asking for
    // a payment code nobody will see.
    if (!payment_current(client, expected.identity, expected.payment)) co_return;
    PayableOrder payment = co_await native_payment(client, *order, expected);
    order = std::move(payment.order);
    qr = std::move(payment.qr_data_url);
  } else if (action == "query" || action == "continue" || action == "refresh" || action == "cancel") {
    std::string_view tail;
    if (action == "cancel") tail = "/cancel";
    else if (action == "refresh" || order->expiresAt <= now) tail = "/refresh";
    const Order reply = co_await account_json<Order>(
        client,
        {.method = tail.empty() ? "GET" : "POST", .path = order_path(*order, tail), .generation = expected.identity});
    if (reply.orderId != order->orderId) throw Failure("PAYMENT_INVALID_RESPONSE");
    order = reply;
  }
  // apply has released the lock by the time the details are awaited.
  if (apply(client, *order, std::move(qr), expected)) co_await refresh_account_details(client);
}

}  // namespace

asio::awaitable<void> payment_request(const GatewayClient& client, std::string_view action,
                                      const std::optional<std::string>& price_code, PaymentGenerations expected) {
  // Stale does not derive from std::exception, so it would pass the handler in payment_action and
  // reach the page as an error. Other exceptions go through to that handler.
  try {
    co_await run_action(client, action, price_code, expected);
  } catch (const Stale&) {
    // Closed, signed out or signed in anew meanwhile: the outcome belongs to no one.
  }
}

asio::awaitable<AccountView> payment_action(const GatewayClient& client, std::string action,
                                            std::optional<std::string> price_code) {
  AccountRuntime& runtime = runtime_of(client);
  const bool ordering = action == "quote" || action == "upgrade" || action == "create";
  {
    MutexLock hold(runtime.lock());
    // While an order is current, quoting or buying again just returns the view; that order has to
    // be continued, cancelled or settled first.
    if (runtime.payment_busy || (ordering && runtime.current_order)) co_return runtime.view;
  }
  // Runs before the busy flag is claimed, so a failure here goes to the caller and leaves the view
  // untouched.
  co_await require_account(client, true);
  PaymentGenerations expected;
  {
    MutexLock hold(runtime.lock());
    if (runtime.view.authState != "signedIn") throw Failure("ACCOUNT_REQUIRED");
    // Asked a second time because another action may have started while the gate was awaited.
    // Claiming the flag and noting the generations under the same lock lets only one action
    // through.
    if (runtime.payment_busy) co_return runtime.view;
    runtime.payment_busy = true;
    runtime.view.payment.errorCode.reset();
    // "query", "refresh" and "cancel" keep the state on show while they run.
    if (ordering || action == "load" || action == "continue") runtime.view.payment.state = "loading";
    expected = {runtime.identity_generation(), runtime.payment_generation};
  }
  // From here on a failure is reported through the view's errorCode and no longer thrown.
  std::optional<std::string> failure;
  try {
    co_await payment_request(client, action, price_code, expected);
  } catch (const std::exception& error) { failure = failure_code(error); }
  const Instant now = now_of(client);
  MutexLock hold(runtime.lock());
  // A stale action leaves everything, the busy flag too, to whoever moved the generations.
  if (runtime.identity_generation() != expected.identity || runtime.payment_generation != expected.payment)
    co_return runtime.view;
  runtime.payment_busy = false;
  if (failure) {
    // apply sets this back to zero, so only failures in a row count: after four the image stays,
    // the fifth removes it.
    ++runtime.payment_failures;
    PaymentView& payment = runtime.view.payment;
    payment.errorCode = *failure;
    // The request may have taken effect although its answer failed. current_order is left alone,
    // so a later "query" can find out.
    payment.state = "unknown";
    const bool lapsed = payment.expiresAt && *payment.expiresAt <= now;
    if (lapsed || runtime.payment_failures >= kFailuresHidingQr) drop_qr(runtime);
  }
  co_return runtime.view;
}

asio::awaitable<AccountView> account_payment(const GatewayClient& client, std::string action,
                                             std::optional<std::string> price_code) {
  // Handled before the gate, so closing works signed out or with billing switched off.
  if (action == "close") {
    close_payment(client);
    co_return view_of(client);
  }
  if (std::ranges::find(kActions, action) == kActions.end()) throw Failure("PURCHASE_NOT_AVAILABLE");
  co_return co_await payment_action(client, std::move(action), std::move(price_code));
}

// Ends the page's interest in the purchase, not the order: nothing is sent to the service, and
// current_order and pending_create stay, so "continue" can resume and a repeated creation finds
// its key.
void close_payment(const GatewayClient& client) {
  AccountRuntime& runtime = runtime_of(client);
  MutexLock hold(runtime.lock());
  ++runtime.payment_generation;
  // The overtaken action returns without clearing the flag, so it has to be cleared here or no
  // further action could start.
  runtime.payment_busy = false;
  drop_qr(runtime);
  PaymentView& payment = runtime.view.payment;
  payment.upgradeQuote.reset();
  // With no order, "loading" has to be replaced as well, because the action that would have ended
  // it is now stale.
  if (runtime.current_order) payment.state = "pendingHidden";
  else if (payment.state == "loading") payment.state = "unknown";
}

}  // namespace quorvel::account
