// The payment actions against the fake service over loopback TLS, where a test needs to act while an
// action waits on the service or to set the client's clock: closing the payment window during an
// order creation, a sign-out during a query, a quote that lapses exactly now, a failure once the
// order lapsed, the order statuses and the states they give, and replies about another order.
#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "src/account/payments.hpp"
#include "src/runtime/clock.hpp"
#include "src/runtime/runtime.hpp"
#include "tests/support/account_fixture.hpp"
#include "tests/support/eventually.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;
using fakes::Reply;
using Clock = std::chrono::system_clock;

constexpr const char* kOrders = "/v1/orders";

std::string rfc3339_of(Clock::time_point at) { return rfc3339::format(rfc3339::Instant::from(at)); }

class PaymentTest : public AccountTest {
 protected:
  void SetUp() override {
    nlohmann::json bootstrap = nlohmann::json::parse(fakes::default_bootstrap_json());
    bootstrap["features"]["wechatNativeBilling"] = true;
    service.set_bootstrap(bootstrap.dump());
    nlohmann::json prices = nlohmann::json::parse(fakes::default_prices_json());
    prices["paidUpgradeEnabled"] = true;
    service.set_prices(prices.dump());
  }

  account::PaymentView pay(const GatewayClient& on, std::string action,
                           std::optional<std::string> price_code = std::nullopt) {
    return run(account::account_payment(on, std::move(action), std::move(price_code))).payment;
  }
  account::PaymentView pay(std::string action, std::optional<std::string> price_code = std::nullopt) {
    return pay(client, std::move(action), std::move(price_code));
  }

  // A client whose clock is `now`, signed in.
  GatewayClient signed_in_clocked() {
    GatewayConfig config = patient_config(service.origin(), {ca.certificate_pem()});
    config.clock = clock;
    GatewayClient clocked(config, cache, GatewayClient::load_credentials(*cache), new_account_runtime());
    store_session();
    EXPECT_TRUE(run(account::restore_account(clocked)));
    return clocked;
  }

  static bool has_current_order(const GatewayClient& on) {
    account::AccountRuntime& runtime = account::runtime_of(on);
    MutexLock hold(runtime.lock());
    return runtime.current_order.has_value();
  }
  static bool busy(const GatewayClient& on) {
    account::AccountRuntime& runtime = account::runtime_of(on);
    MutexLock hold(runtime.lock());
    return runtime.payment_busy;
  }

  nlohmann::json latest_order() const { return nlohmann::json::parse(service.latest_order().value_or("null")); }
  std::string order_path(std::string_view tail = {}) const {
    return std::string(kOrders) + "/" + latest_order()["orderId"].get<std::string>() + std::string(tail);
  }

  const std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>(Clock::now());
};

TEST_F(PaymentTest, ClosingDuringACreationDropsItsReply) {
  sign_in();
  pay("load");
  Reply held = Reply::own();
  held.held = true;
  service.script("POST", kOrders, held);
  runtime::Runtime background;
  auto creating = background.spawn(
      fakes::as_task(account::account_payment(client, "create", std::optional<std::string>("PRO_MONTHLY"))));
  ASSERT_TRUE(eventually([&] { return count("POST", kOrders) == 1; }));
  EXPECT_EQ(view().payment.state, "loading");

  // Another action meanwhile answers at once and sends nothing.
  const auto sent = service.requests().size();
  EXPECT_EQ(pay("query").state, "loading");
  EXPECT_EQ(service.requests().size(), sent);

  account::close_payment(client);
  EXPECT_EQ(view().payment.state, "unknown") << "no order was known yet";
  EXPECT_FALSE(busy(client));

  // A new creation may start before the old reply arrives: it finds the order that reply is about
  // and shows its code instead of posting again.
  const account::PaymentView taken = pay("create", "PRO_MONTHLY");
  EXPECT_EQ(taken.state, "pending");
  EXPECT_TRUE(taken.qrDataUrl);
  EXPECT_EQ(count("POST", kOrders), 1u);
  {
    account::AccountRuntime& runtime = account::runtime_of(client);
    MutexLock hold(runtime.lock());
    EXPECT_FALSE(runtime.pending_create) << "the key of the creation is spent once its order is known";
  }

  service.release_held();
  const account::AccountView answered = creating.join_blocking();
  EXPECT_EQ(json::write(account::to_json(answered)), json::write(account::to_json(view())));
  EXPECT_EQ(json::write(account::to_json(view().payment)), json::write(account::to_json(taken)))
      << "the stale reply changed nothing";
}

TEST_F(PaymentTest, ASignOutDuringAQueryDropsItsFailure) {
  sign_in();
  pay("load");
  ASSERT_EQ(pay("create", "PRO_MONTHLY").state, "pending");
  Reply held = Reply::json(503, R"({"error":{"code":"PAYMENT_PROVIDER_UNAVAILABLE"}})");
  held.held = true;
  service.script("GET", order_path(), held);
  runtime::Runtime background;
  auto querying = background.spawn(fakes::as_task(account::account_payment(client, "query", std::nullopt)));
  ASSERT_TRUE(eventually([&] { return count("GET", order_path()) == 1; }));
  run(account::logout(client));
  service.release_held();
  const account::AccountView answered = querying.join_blocking();
  EXPECT_EQ(answered.authState, "signedOut");
  EXPECT_EQ(answered.payment.errorCode, std::nullopt);
  EXPECT_EQ(json::write(account::to_json(answered)), json::write(account::to_json(account::AccountView{})));
}

TEST_F(PaymentTest, AQuoteLapsesAtItsExpiryExactly) {
  const GatewayClient clocked = signed_in_clocked();
  pay(clocked, "load");
  service.set_quote_expiry(rfc3339_of(clock->wall_now()));
  ASSERT_EQ(pay(clocked, "quote").state, "ready");
  EXPECT_EQ(pay(clocked, "upgrade").errorCode, "UPGRADE_QUOTE_EXPIRED");
  EXPECT_EQ(count("POST", "/v1/orders/upgrades"), 0u);

  // The same quote a nanosecond before its end is still good.
  clock->set_wall(clock->wall_now() - 1ns);
  pay(clocked, "upgrade");
  EXPECT_EQ(count("POST", "/v1/orders/upgrades"), 1u);
}

TEST_F(PaymentTest, AFailureOnceTheOrderLapsedHidesTheCodeAtOnce) {
  const GatewayClient clocked = signed_in_clocked();
  pay(clocked, "load");
  const account::PaymentView shown = pay(clocked, "create", "PRO_MONTHLY");
  ASSERT_EQ(shown.state, "pending");
  ASSERT_TRUE(shown.expiresAt);
  clock->set_wall(Clock::now() + 16min);
  service.script("POST", order_path("/refresh"), Reply::json(503, R"({"error":{"code":"PAYMENT_PROVIDER_TIMEOUT"}})"));
  const account::PaymentView failed = pay(clocked, "query");
  EXPECT_EQ(failed.state, "unknown");
  EXPECT_EQ(failed.errorCode, "PAYMENT_PROVIDER_TIMEOUT");
  EXPECT_FALSE(failed.qrDataUrl) << "the order lapsed: its code goes at the first failure";
  EXPECT_EQ(count("GET", order_path()), 0u) << "a lapsed order is refreshed, not queried";

  // Still unpaid after its expiry: "expired", and it stays current to be asked again.
  const account::PaymentView lapsed = pay(clocked, "query");
  EXPECT_EQ(lapsed.state, "expired");
  EXPECT_FALSE(lapsed.qrDataUrl);
  EXPECT_TRUE(has_current_order(clocked));
  EXPECT_EQ(count("POST", order_path("/refresh")), 2u);
}

TEST_F(PaymentTest, EachOrderStatusGivesItsState) {
  sign_in();
  pay("load");
  struct Case {
    std::string_view name;
    std::string status;
    bool applied;
    Clock::duration expiry;  // from now
    std::string_view state;
    bool stays_current;
  };
  const Case cases[] = {
      {"a status the client does not know", "REFUNDED", false, 10min, "unknown", true},
      {"unpaid past its expiry", "PENDING_PAYMENT", false, -1min, "expired", true},
      {"paid, the membership not yet applied", "PAID", false, 10min, "reconciling", true},
      {"paid and applied", "PAID", true, 10min, "paid", false},
      {"closed before its expiry", "CLOSED", false, 10min, "closed", false},
      {"closed after its expiry", "CLOSED", false, -1min, "expired", false},
  };
  for (const auto& c : cases) {
    if (!has_current_order(client)) ASSERT_EQ(pay("create", "PRO_MONTHLY").state, "pending") << c.name;
    nlohmann::json order = latest_order();
    order["status"] = c.status;
    order["membershipApplied"] = c.applied;
    order["expiresAt"] = rfc3339_of(Clock::now() + c.expiry);
    service.script("POST", order_path("/refresh"), Reply::json(200, order.dump()));
    const auto membership_reads = count("GET", "/v1/me/membership");
    const account::PaymentView refreshed = pay("refresh");
    EXPECT_EQ(refreshed.state, c.state) << c.name;
    EXPECT_FALSE(refreshed.qrDataUrl) << c.name;
    EXPECT_EQ(refreshed.errorCode, std::nullopt) << c.name;
    EXPECT_EQ(has_current_order(client), c.stays_current) << c.name;
    EXPECT_EQ(count("GET", "/v1/me/membership"), membership_reads + (c.state == "paid" ? 1 : 0)) << c.name;
  }
}

TEST_F(PaymentTest, AReplyAboutAnotherOrderChangesNothing) {
  sign_in();
  pay("load");
  const account::PaymentView shown = pay("create", "PRO_MONTHLY");
  ASSERT_EQ(shown.state, "pending");
  nlohmann::json other = latest_order();
  other["orderId"] = "0b6a4f7e-3c2d-4e1f-9a8b-7c6d5e4f3a2b";
  other["status"] = "PAID";
  other["membershipApplied"] = true;
  service.script("GET", order_path(), Reply::json(200, other.dump()));
  const account::PaymentView refused = pay("query");
  EXPECT_EQ(refused.state, "unknown");
  EXPECT_EQ(refused.errorCode, "PAYMENT_INVALID_RESPONSE");
  EXPECT_EQ(refused.qrDataUrl, shown.qrDataUrl);
  EXPECT_EQ(refused.plan, shown.plan);
  EXPECT_TRUE(has_current_order(client));

  nlohmann::json payment = other;
  payment["status"] = "PENDING_PAYMENT";
  payment["membershipApplied"] = false;
  payment["codeUrl"] = "weixin://wxpay/bizpayurl?pr=Other";
  service.script("POST", order_path("/wechat-native"), Reply::json(200, payment.dump()));
  EXPECT_EQ(pay("continue").errorCode, "PAYMENT_INVALID_RESPONSE");
}

TEST_F(PaymentTest, CancellingClosesTheOrderAndNothingIsLeftToAskAbout) {
  sign_in();
  pay("load");
  ASSERT_EQ(pay("create", "PRO_MONTHLY").state, "pending");
  const account::PaymentView cancelled = pay("cancel");
  EXPECT_EQ(cancelled.state, "closed");
  EXPECT_FALSE(cancelled.qrDataUrl);
  EXPECT_EQ(cancelled.plan, "PRO");
  EXPECT_FALSE(has_current_order(client));
  EXPECT_EQ(count("POST", order_path("/cancel")), 1u);
  const auto sent = service.requests().size();
  for (const std::string action : {"query", "refresh", "cancel"}) {
    const account::PaymentView reset = pay(action);
    EXPECT_EQ(reset.state, "ready") << action;
    EXPECT_FALSE(reset.plan) << action;
    EXPECT_FALSE(reset.expiresAt) << action;
    EXPECT_EQ(reset.prices.size(), 2u) << action << ": the catalogue stays";
  }
  const auto requests = service.requests();
  for (auto request = requests.begin() + static_cast<std::ptrdiff_t>(sent); request != requests.end(); ++request)
    EXPECT_FALSE(request->path.starts_with("/v1/orders") || request->path == "/v1/me/pending-order") << request->path;
}

}  // namespace
}  // namespace quorvel::testing
