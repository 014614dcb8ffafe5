// The membership purchase through quorvel-invoke, the program's own start-up in a real process against
// the fake service over loopback TLS: the catalogue, an order created once per intent under one
// idempotency key, the WeChat Pay code as a PNG that zbarimg reads back, the checks on the code URL,
// the code hidden after five failures in a row, the paid order with the membership read again, an
// upgrade under its quote, closing the payment window, and the guards that answer before anything
// is sent.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "tests/fakes/fake_service.hpp"
#include "tests/fakes/test_ca.hpp"
#include "tests/support/qr_reader.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tool_run.hpp"

namespace quorvel {
namespace {

using fakes::Reply;
using Json = nlohmann::ordered_json;

// Drives membership purchases through the tool process and checks both sides: the payment view it
// answers and the requests that reached the fake service. Tests steer the service between calls by
// scripting replies, changing prices or settling the latest order, then send the next action to
// the same process, which remembers the current order, quote and failure count. The order of calls
// is therefore part of each scenario; a create, for instance, needs a load before it to know the
// price. Request counts taken before a step and compared after it show that the step sent nothing
// extra.
constexpr std::string_view kOrders = "/v1/orders";
constexpr std::string_view kPendingOrder = "/v1/me/pending-order";
constexpr std::string_view kDataUrlPrefix = "data:image/png;base64,";

// Changes one flag in the service's default bootstrap, so the rest of the document stays what the
// other tests see.
std::string bootstrap_with_billing(bool billing) {
  nlohmann::json bootstrap = nlohmann::json::parse(fakes::default_bootstrap_json());
  bootstrap["features"]["wechatNativeBilling"] = billing;
  return bootstrap.dump();
}

// The default catalogue leaves paid upgrades off, so tests that ask for a quote must install this
// one and load it.
std::string prices_with_upgrades() {
  nlohmann::json prices = nlohmann::json::parse(fakes::default_prices_json());
  prices["paidUpgradeEnabled"] = true;
  return prices.dump();
}

class PaymentInvoke : public ::testing::Test {
 protected:
  // Billing has to be on before a tool asks for the bootstrap, otherwise a load is answered with
  // BILLING_DISABLED.
  void SetUp() override { service.set_bootstrap(bootstrap_with_billing(true)); }

  // quorvel-invoke on its own data folder `folder`, signed in with a session the service accepts
  // unless `signed_in` is false; its keys in memory.
  testing::ToolCall tool(bool signed_in = true, const std::string& folder = "data") {
    // The service's certificate is issued by the fixture's own authority, so the process is given
    // that authority's certificate as an extra one to trust.
    std::ofstream(scratch.path() / "ca.pem") << ca.certificate_pem();
    testing::ToolCall call{QUORVEL_INVOKE_SERVICE,
                           {"--data-dir", (scratch.path() / folder).string(), "--keychain", "memory"},
                           {"QUORVEL_INVOKE_SERVICE_ORIGIN=" + service.origin(),
                            "QUORVEL_INVOKE_EXTRA_CA=" + (scratch.path() / "ca.pem").string()},
                           {"DISPLAY"},
                           {}};
    // Each signed-in call makes a new account session, so two tools in one test do not share
    // tokens.
    if (signed_in) call.set_env.push_back("QUORVEL_INVOKE_ACCOUNT_SESSION=" + service.create_account_session());
    return call;
  }

  // The whole answer line of account_payment, keys in the order written.
  static Json ask_payment(testing::LineTool& invoke, std::string_view action,
                          std::optional<std::string> price_code = std::nullopt) {
    json::Ordered args = json::Ordered::object();
    args["action"] = action;
    // Without a price code the key is left out altogether rather than sent as null.
    if (price_code) args["priceCode"] = *price_code;
    // Parsed into the ordered type because one test compares the sequence of keys in the view,
    // which a sorted object would lose.
    return Json::parse(invoke.ask("account_payment", args));
  }
  // The payment view of a successful answer.
  static Json pay(testing::LineTool& invoke, std::string_view action,
                  std::optional<std::string> price_code = std::nullopt) {
    const Json answer = ask_payment(invoke, action, std::move(price_code));
    EXPECT_TRUE(answer.contains("ok")) << action << ": " << answer.dump();
    // An error answer records a failure here but does not stop the test; the caller then gets a
    // null value instead of a view.
    return answer.contains("ok") ? answer["ok"]["payment"] : Json();
  }

  // What a phone reads from the view's QR image ("<none>" without one).
  std::string scanned(const Json& payment) {
    // The placeholder strings never equal a real code URL, so a missing or malformed image fails
    // the comparison with a readable reason.
    if (!payment["qrDataUrl"].is_string()) return "<none>";
    const std::string url = payment["qrDataUrl"];
    if (!url.starts_with(kDataUrlPrefix)) return "<not a PNG data URL>";
    const auto png = base64::decode_canonical(std::string_view(url).substr(kDataUrlPrefix.size()));
    // The eight signature bytes are checked first, so that wrong image data is reported as such
    // instead of as an unreadable code.
    if (!png || !png->starts_with("\x89PNG\r\n\x1a\n")) return "<not a PNG>";
    // The running number gives each scan its own file, so a later image does not replace an
    // earlier one.
    return testing::read_qr(*png, scratch.path() / ("qr" + std::to_string(++scans) + ".png"));
  }

  // The path must match exactly: a request for /v1/orders/upgrades or for a single order is not
  // counted under /v1/orders.
  std::vector<fakes::RecordedRequest> requests_to(std::string_view method, std::string_view path) const {
    std::vector<fakes::RecordedRequest> out;
    for (auto& request : service.requests())
      if (request.method == method && request.path == path) out.push_back(request);
    return out;
  }
  // The id is read from the service because the payment view does not carry it.
  std::string latest_order_id() const {
    const auto order = service.latest_order();
    return order ? nlohmann::json::parse(*order)["orderId"].get<std::string>() : "<none>";
  }
  // Covers the catalogue, orders, the pending order and quotes. Bootstrap, membership and sign-in
  // traffic is left out, so it cannot disturb a before-and-after comparison.
  std::size_t purchase_requests() const {
    std::size_t n = 0;
    for (const auto& request : service.requests())
      if (request.path.starts_with("/v1/orders") || request.path == kPendingOrder ||
          request.path == "/v1/membership/upgrade-quotes" || request.path == "/v1/membership/prices")
        ++n;
    return n;
  }

  fakes::TestCa ca = fakes::TestCa::create();
  fakes::FakeService service{fakes::FakeServiceOptions{ca.issue({"127.0.0.1"})}};
  testing::TempDir scratch;
  int scans = 0;
};

TEST_F(PaymentInvoke, APurchaseRunsFromTheCatalogueToThePaidMembership) {
  testing::LineTool invoke(tool());
  const Json loaded = pay(invoke, "load");
  EXPECT_EQ(loaded["state"], "ready");
  EXPECT_EQ(loaded["prices"].size(), 2u);
  EXPECT_EQ(loaded["prices"][0]["code"], "PRO_MONTHLY");
  // The catalogue is public: it is read without the account's token even though the tool is signed
  // in.
  EXPECT_EQ(requests_to("GET", "/v1/membership/prices").at(0).header("authorization"), std::nullopt);

  const Json created = pay(invoke, "create", "PRO_MONTHLY");
  std::vector<std::string> keys;
  // The page's contract covers the names and their order, so a field added to or dropped from the
  // view shows up here.
  for (const auto& item : created.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"state", "prices", "plan", "amountFen", "currency", "billingCycle", "expiresAt",
                                      "qrDataUrl", "errorCode", "paidUpgradeEnabled", "upgradeQuote"}));
  EXPECT_EQ(created["state"], "pending") << created.dump();
  EXPECT_EQ(created["plan"], "PRO");
  // Amounts are whole fen, a hundredth of a yuan, so 2900 is 29.00 CNY.
  EXPECT_EQ(created["amountFen"], 2900);
  EXPECT_EQ(created["currency"], "CNY");
  EXPECT_EQ(created["billingCycle"], "MONTHLY");
  EXPECT_EQ(created["expiresAt"], nlohmann::json::parse(*service.latest_order())["expiresAt"]);
  EXPECT_EQ(created["errorCode"], nullptr);
  EXPECT_EQ(scanned(created), "weixin://wxpay/bizpayurl?pr=Qv1");
  const auto posts = requests_to("POST", kOrders);
  ASSERT_EQ(posts.size(), 1u);
  // The client names the price and nothing else; the amount comes from the service.
  EXPECT_EQ(nlohmann::json::parse(posts[0].body), nlohmann::json({{"priceCode", "PRO_MONTHLY"}}));
  const auto key = posts[0].header("x-murmelin-idempotency-key").value_or("");
  // The key has the shape of a version 4 UUID: 36 characters in lower case, with the version digit
  // at index 14, after 8 digits, a hyphen, 4 digits and a hyphen.
  EXPECT_TRUE(key.size() == 36 && key[14] == '4' && key == text::ascii_lowercase(key)) << key;
  EXPECT_TRUE(posts[0].header("authorization").value_or("").starts_with("Bearer account-access-"));
  // Creating the order and fetching its code are separate requests, the second addressed by the
  // order's id.
  EXPECT_EQ(requests_to("POST", "/v1/orders/" + latest_order_id() + "/wechat-native").size(), 1u);

  const Json waiting = pay(invoke, "query");
  EXPECT_EQ(waiting["state"], "pending");
  // A query that finds the order still payable keeps the same image, so the code on screen does
  // not change while the user waits.
  EXPECT_EQ(waiting["qrDataUrl"], created["qrDataUrl"]);

  service.settle_latest_order("PAID", true);
  // Taken before the query, so that the difference of one belongs to the query that finds the
  // order paid.
  const auto membership_reads = service.count("GET", "/v1/me/membership");
  const Json answer = ask_payment(invoke, "query");
  EXPECT_EQ(answer["ok"]["payment"]["state"], "paid") << answer.dump();
  // A paid order must not leave a code on screen that could be scanned again.
  EXPECT_EQ(answer["ok"]["payment"]["qrDataUrl"], nullptr);
  EXPECT_EQ(answer["ok"]["membershipState"], "loaded");
  EXPECT_EQ(answer["ok"]["membership"]["plan"], "PRO") << "the membership is read again once the order is applied";
  EXPECT_EQ(service.count("GET", "/v1/me/membership"), membership_reads + 1);

  // No order is current any more: the next look starts over from the catalogue.
  const Json after = pay(invoke, "load");
  EXPECT_EQ(after["state"], "ready");
  EXPECT_EQ(after["plan"], nullptr);
  EXPECT_EQ(after["amountFen"], nullptr);
  EXPECT_EQ(after["expiresAt"], nullptr);
}

TEST_F(PaymentInvoke, EveryRetryOfOnePurchaseCarriesTheSameKey) {
  testing::LineTool invoke(tool());
  pay(invoke, "load");
  // Two connection resets, one for each pass of the loop below; the third creation gets the
  // service's normal answer.
  service.script("POST", std::string(kOrders), Reply::reset(), 2);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Json failed = pay(invoke, "create", "PRO_MONTHLY");
    // A reset does not tell whether the service created the order, so the state is unknown rather
    // than failed. That doubt is why the key must be kept for the retry.
    EXPECT_EQ(failed["state"], "unknown") << attempt;
    EXPECT_EQ(failed["errorCode"], "NETWORK_REQUEST_FAILED") << attempt;
  }
  // Another purchase while the first one's outcome is unknown asks for the current order and stops.
  const auto looks = service.count("GET", kPendingOrder);
  const auto posted = service.count("POST", kOrders);
  // A different price cannot reuse the first purchase's key, and a new key might create a second
  // order, so the user has to settle the first outcome before this one is posted.
  EXPECT_EQ(pay(invoke, "create", "PRO_YEARLY")["errorCode"], "PAYMENT_QUERY_REQUIRED");
  EXPECT_EQ(service.count("GET", kPendingOrder), looks + 1);
  EXPECT_EQ(service.count("POST", kOrders), posted);

  const Json created = pay(invoke, "create", "PRO_MONTHLY");
  EXPECT_EQ(created["state"], "pending") << created.dump();
  EXPECT_EQ(created["errorCode"], nullptr);
  const auto posts = requests_to("POST", kOrders);
  // Two resets and one success make at least three posts.
  ASSERT_GE(posts.size(), 3u);
  const auto key = posts[0].header("x-murmelin-idempotency-key");
  // Two missing headers would compare equal below, so the key must first be shown to exist.
  ASSERT_TRUE(key);
  for (const auto& post : posts) EXPECT_EQ(post.header("x-murmelin-idempotency-key"), key);

  // Once the order is known the key is spent: the next purchase gets a new one.
  service.settle_latest_order("PAID", true);
  EXPECT_EQ(pay(invoke, "query")["state"], "paid");
  pay(invoke, "load");
  EXPECT_EQ(pay(invoke, "create", "PRO_YEARLY")["state"], "pending");
  // Reusing the spent key could make the service answer with the old order instead of creating the
  // yearly one.
  EXPECT_NE(requests_to("POST", kOrders).back().header("x-murmelin-idempotency-key"), key);
}

TEST_F(PaymentInvoke, AnOrderMadeElsewhereIsTakenUpWithItsCode) {
  // Separate data folders keep the two processes apart, so the desk can learn of the laptop's
  // order from the service alone.
  testing::LineTool desk(tool(true, "desk"));
  testing::LineTool laptop(tool(true, "laptop"));
  pay(desk, "load");
  pay(laptop, "load");
  ASSERT_EQ(pay(laptop, "create", "PRO_YEARLY")["state"], "pending");
  // The desk looked before the laptop's order existed; its own creation is refused.
  service.script("GET", std::string(kPendingOrder), Reply::json(200, R"({"order":null})"));
  // The scripted empty answer is used up by the desk's first look. After the service refuses the
  // creation, the desk asks again and finds the laptop's order.
  const Json taken = pay(desk, "create", "PRO_MONTHLY");
  EXPECT_EQ(taken["state"], "pending") << taken.dump();
  EXPECT_EQ(taken["billingCycle"], "YEARLY") << "the order the service holds, not the one asked for";
  EXPECT_EQ(taken["amountFen"], 29000);
  EXPECT_EQ(scanned(taken), "weixin://wxpay/bizpayurl?pr=Qv1");
  // One post is the laptop's and the other is the desk's refused one; taking up the order sends no
  // third.
  EXPECT_EQ(service.count("POST", kOrders), 2u);
}

TEST_F(PaymentInvoke, TheCodeUrlIsCheckedBeforeItIsDrawn) {
  testing::LineTool invoke(tool());
  pay(invoke, "load");
  // The prefix is 15 bytes long, so the case of 4096 bytes adds 4081 letters and the case of 4097
  // adds 4082. Together they pin the length limit from both sides.
  const std::string prefix = "weixin://wxpay/";
  struct Case {
    std::string_view name;
    std::string url;
    std::string_view state;
    std::optional<std::string_view> code;
  };
  // The two error codes separate the checks: a wrong beginning or an excessive length makes the
  // response invalid, while a URL that passes but cannot be drawn makes the code unavailable. The
  // NUL case gives its length of 5 explicitly, since a plain C string would end at the NUL.
  const Case cases[] = {
      {"another beginning", "weixin://wxpay.example.com/pay", "unknown", "PAYMENT_INVALID_RESPONSE"},
      {"4097 bytes", prefix + std::string(4097 - prefix.size(), 'a'), "unknown", "PAYMENT_INVALID_RESPONSE"},
      // Long enough to pass, but beyond what any QR code holds.
      {"4096 bytes", prefix + std::string(4096 - prefix.size(), 'a'), "unknown", "PAYMENT_QR_UNAVAILABLE"},
      {"a NUL byte", prefix + std::string("ab\0cd", 5), "unknown", "PAYMENT_QR_UNAVAILABLE"},
      {"the beginning alone", prefix, "pending", std::nullopt},
      {"a long token", prefix + "bizpayurl?pr=" + std::string(900, 'Z'), "pending", std::nullopt},
  };
  bool first = true;
  for (const auto& c : cases) {
    // Set before the request, because both create and continue fetch the code URL anew.
    service.set_payment_code_url(c.url);
    // Only the first case creates an order. It survives a rejected code, so the later cases can
    // continue it.
    const Json payment = first ? pay(invoke, "create", "PRO_MONTHLY") : pay(invoke, "continue");
    first = false;
    EXPECT_EQ(payment["state"], c.state) << c.name;
    EXPECT_EQ(payment["errorCode"], c.code ? Json(*c.code) : Json(nullptr)) << c.name;
    // A rejected URL must leave no image at all, and an accepted one must scan back to exactly the
    // same text.
    EXPECT_EQ(scanned(payment), c.code ? "<none>" : c.url) << c.name;
  }
  EXPECT_EQ(service.count("POST", kOrders), 1u) << "every later attempt continued the one order";
}

TEST_F(PaymentInvoke, TheCodeIsHiddenAfterFiveFailuresInARow) {
  testing::LineTool invoke(tool());
  pay(invoke, "load");
  const Json shown = pay(invoke, "create", "PRO_MONTHLY");
  ASSERT_EQ(shown["state"], "pending");
  const std::string order = "/v1/orders/" + latest_order_id();
  // Exactly five scripted failures, so the sixth query reaches the service's normal answer.
  service.script("GET", order, Reply::json(503, R"({"error":{"code":"PAYMENT_PROVIDER_UNAVAILABLE"}})"), 5);
  for (int failures = 1; failures <= 5; ++failures) {
    const Json failed = pay(invoke, "query");
    EXPECT_EQ(failed["state"], "unknown") << failures;
    EXPECT_EQ(failed["errorCode"], "PAYMENT_PROVIDER_UNAVAILABLE") << failures;
    EXPECT_EQ(failed["plan"], "PRO") << failures;
    // Failures 1 to 4 keep the code on screen and the fifth removes it. The plan stays throughout,
    // so the order itself is not forgotten.
    EXPECT_EQ(failed["qrDataUrl"].is_string(), failures < 5) << failures;
  }
  // The order is still payable, but its code comes back only when asked for again.
  const Json queried = pay(invoke, "query");
  // A successful query clears the error but does not bring the code back, which sets pendingHidden
  // apart from pending.
  EXPECT_EQ(queried["state"], "pendingHidden");
  EXPECT_EQ(queried["errorCode"], nullptr);
  EXPECT_EQ(queried["qrDataUrl"], nullptr);
  const Json continued = pay(invoke, "continue");
  EXPECT_EQ(continued["state"], "pending");
  EXPECT_EQ(scanned(continued), "weixin://wxpay/bizpayurl?pr=Qv1");
  // Applying the order reset the count: one more failure keeps the code.
  service.script("GET", order, Reply::json(503, R"({"error":{"code":"PAYMENT_PROVIDER_UNAVAILABLE"}})"));
  EXPECT_TRUE(pay(invoke, "query")["qrDataUrl"].is_string());
}

TEST_F(PaymentInvoke, ClosingHidesTheCodeAndTheQuoteAndKeepsTheOrder) {
  // With upgrades enabled, the missing quote further down can be put down to the current order and
  // not to a catalogue that forbids upgrades.
  service.set_prices(prices_with_upgrades());
  testing::LineTool invoke(tool());
  pay(invoke, "load");
  ASSERT_EQ(pay(invoke, "create", "PRO_MONTHLY")["state"], "pending");
  const Json closed = pay(invoke, "close");
  // Closing drops the image but not the order: plan, amount and expiry stay, so the window can
  // show them when it is opened again.
  EXPECT_EQ(closed["state"], "pendingHidden");
  EXPECT_EQ(closed["qrDataUrl"], nullptr);
  EXPECT_EQ(closed["plan"], "PRO");
  EXPECT_EQ(closed["amountFen"], 2900);
  EXPECT_TRUE(closed["expiresAt"].is_string());
  EXPECT_EQ(pay(invoke, "query")["state"], "pendingHidden") << "a payable order seen with its code hidden";
  // Beside a current order a new creation or a quote answers the view and sends nothing.
  const auto sent = purchase_requests();
  EXPECT_EQ(pay(invoke, "create", "PRO_YEARLY")["state"], "pendingHidden");
  EXPECT_EQ(pay(invoke, "quote")["upgradeQuote"], nullptr);
  // Without this comparison, a request that was sent and then ignored would go unnoticed, since
  // the view would look the same.
  EXPECT_EQ(purchase_requests(), sent);
  const Json continued = pay(invoke, "continue");
  EXPECT_EQ(continued["state"], "pending");
  EXPECT_EQ(scanned(continued), "weixin://wxpay/bizpayurl?pr=Qv1");
  // The yearly creation was not posted, and continuing fetched a code for the existing monthly
  // order.
  EXPECT_EQ(service.count("POST", kOrders), 1u);
}

TEST_F(PaymentInvoke, AnUpgradeIsQuotedThenOrderedUnderItsQuote) {
  testing::LineTool invoke(tool());
  pay(invoke, "load");
  // The loaded catalogue has upgrades off, and an upgrade needs a quote taken before it; both are
  // refused inside the tool, as the count of zero shows.
  EXPECT_EQ(pay(invoke, "quote")["errorCode"], "UPGRADE_NOT_ENABLED");
  EXPECT_EQ(pay(invoke, "upgrade")["errorCode"], "UPGRADE_QUOTE_NOT_FOUND");
  EXPECT_EQ(service.count("POST", "/v1/membership/upgrade-quotes"), 0u);

  service.set_prices(prices_with_upgrades());
  // The new catalogue reaches the tool with this load; until then it goes by the one it read
  // before.
  EXPECT_EQ(pay(invoke, "load")["paidUpgradeEnabled"], true);
  const Json quoted = pay(invoke, "quote");
  EXPECT_EQ(quoted["state"], "ready");
  // A reference into the quoted view, which lives to the end of the test, so it can still be
  // compared after the order is made.
  const Json& quote = quoted["upgradeQuote"];
  std::vector<std::string> keys;
  for (const auto& item : quote.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"fromPlan", "toPlan", "billingCycle", "targetFullPriceFen",
                                            "unusedSourceCreditFen", "amountFen", "currency", "quoteExpiresAt"}))
      << "the quote's id stays inside";
  EXPECT_EQ(quote["fromPlan"], "BASIC");
  EXPECT_EQ(quote["toPlan"], "MAX");
  const auto asked = requests_to("POST", "/v1/membership/upgrade-quotes");
  ASSERT_EQ(asked.size(), 1u);
  // The target plan goes by itself; the plan being upgraded from is not sent but comes back in the
  // quote.
  EXPECT_EQ(nlohmann::json::parse(asked[0].body), nlohmann::json({{"targetPlan", "MAX"}}));

  const Json ordered = pay(invoke, "upgrade");
  EXPECT_EQ(ordered["state"], "pending") << ordered.dump();
  EXPECT_EQ(ordered["plan"], "MAX");
  EXPECT_EQ(ordered["amountFen"], 8000);
  EXPECT_EQ(ordered["upgradeQuote"], quote) << "applying the order leaves the quote alone";
  const auto upgrades = requests_to("POST", "/v1/orders/upgrades");
  ASSERT_EQ(upgrades.size(), 1u);
  const auto body = nlohmann::json::parse(upgrades[0].body);
  ASSERT_TRUE(body.contains("quoteId"));
  // Size one together with the quoteId key means that no price or plan travels beside the quote.
  EXPECT_EQ(body.size(), 1u);
  // An upgrade carries an idempotency key just as an ordinary order does.
  EXPECT_TRUE(upgrades[0].header("x-murmelin-idempotency-key"));

  service.settle_latest_order("PAID", true);
  const Json answer = ask_payment(invoke, "query");
  EXPECT_EQ(answer["ok"]["payment"]["state"], "paid");
  // The paid query reads the membership again, so the new plan is in the same answer.
  EXPECT_EQ(answer["ok"]["membership"]["plan"], "MAX");
}

TEST_F(PaymentInvoke, ARefusedTokenOnTheQuoteEndsTheSession) {
  service.set_prices(prices_with_upgrades());
  testing::LineTool invoke(tool());
  pay(invoke, "load");
  // Counted before the refusal, so the last check can show that the 401 led to no token refresh.
  const auto refreshes = service.count("POST", "/v1/auth/refresh");
  service.script("POST", "/v1/membership/upgrade-quotes", Reply::json(401, R"({"error":{"code":"AUTH_INVALID"}})"));
  const Json answer = ask_payment(invoke, "quote");
  // The answer is still a success: the refused token shows as a signed-out account, not as a
  // payment error.
  EXPECT_EQ(answer["ok"]["authState"], "signedOut") << answer.dump();
  EXPECT_EQ(answer["ok"]["payment"]["errorCode"], nullptr) << "the outcome of a session that ended is dropped";
  EXPECT_EQ(service.count("POST", "/v1/membership/upgrade-quotes"), 1u) << "no second attempt";
  EXPECT_EQ(service.count("POST", "/v1/auth/refresh"), refreshes);
}

TEST_F(PaymentInvoke, TheGuardsAnswerBeforeAnythingIsSent) {
  {
    // The block ends this process before the signed-in one starts, and its own folder keeps their
    // data apart.
    testing::LineTool invoke(tool(false, "signed-out"));
    EXPECT_EQ(invoke.ask("account_payment", {{"action", "load"}}), R"({"error":"ACCOUNT_REQUIRED"})");
    // Unlike load, close needs no account, so a window can be closed after the session has ended.
    // With no purchase begun the state is empty.
    const Json closed = ask_payment(invoke, "close");
    EXPECT_EQ(closed["ok"]["authState"], "signedOut") << closed.dump();
    EXPECT_EQ(closed["ok"]["payment"]["state"], "");
  }
  testing::LineTool invoke(tool());
  EXPECT_EQ(invoke.ask("account_payment", {{"action", "pay"}}), R"({"error":"PURCHASE_NOT_AVAILABLE"})");
  // Action names are matched with case, so Load is as unknown as pay.
  EXPECT_EQ(invoke.ask("account_payment", {{"action", "Load"}}), R"({"error":"PURCHASE_NOT_AVAILABLE"})");
  EXPECT_EQ(invoke.ask("account_payment", {{"action", "create"}, {"priceCode", nullptr}}),
            invoke.ask("account_payment", {{"action", "create"}}))
      << "a null price code is an absent one";
  EXPECT_EQ(pay(invoke, "create")["errorCode"], "PURCHASE_NOT_AVAILABLE");
  // This process has not loaded the catalogue, so even a price the service does offer is not
  // found, and no order is posted.
  const Json unknown_price = pay(invoke, "create", "PRO_MONTHLY");
  EXPECT_EQ(unknown_price["state"], "unknown");
  EXPECT_EQ(unknown_price["errorCode"], "PRICE_NOT_FOUND") << "no catalogue was loaded";
  EXPECT_EQ(service.count("POST", kOrders), 0u);
  // Billing is switched off while the tool runs, and the next load already obeys it, so the flag
  // is not fixed at start-up.
  service.set_bootstrap(bootstrap_with_billing(false));
  const auto sent = purchase_requests();
  EXPECT_EQ(invoke.ask("account_payment", {{"action", "load"}}), R"({"error":"BILLING_DISABLED"})");
  EXPECT_EQ(purchase_requests(), sent);
  // Closing still answers with a view when billing is off, so a window that is already open can be
  // shut.
  EXPECT_EQ(ask_payment(invoke, "close")["ok"]["payment"]["state"], "unknown");
}

}  // namespace
}  // namespace quorvel
