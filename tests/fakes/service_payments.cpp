/*
 * Answers the membership purchase requests from records held in memory, and lets a test change
 * those records between requests. A request is matched by method and path; a new order takes its
 * plan and price from the catalogue or from a stored quote, and later calls find it by id.
 * Settling an order as paid and applied also rewrites the membership body that the caller passes
 * in. The FakeService functions take the endpoints' mutex around each call, because Payments has
 * no lock of its own.
 */
#include "tests/fakes/service_payments.hpp"

#include "base/rfc3339.hpp"
#include "base/uuid.hpp"
#include "tests/fakes/service_endpoints.hpp"
#include "tests/fakes/stand_in.hpp"

namespace quorvel::fakes {
namespace {

using Json = nlohmann::json;

constexpr auto kOrderLifetime = std::chrono::minutes(15);
constexpr auto kQuoteLifetime = std::chrono::minutes(10);
constexpr std::string_view kOrdersPath = "/v1/orders";

std::string rfc3339_of(std::chrono::system_clock::time_point at) {
  // Rounds down to whole seconds, so a lifetime can come out up to a second short: an order made
  // at 12:00:00.7 lapses at 12:15:00.
  return rfc3339::format(rfc3339::Instant::from(std::chrono::floor<std::chrono::seconds>(at)));
}

bool lapsed(const Json& record, std::chrono::system_clock::time_point now) {
  const auto at = rfc3339::parse(record.value("expiresAt", std::string()));
  // An expiry that is missing or can't be parsed counts as lapsed, and so does one equal to now.
  return !at || *at <= rfc3339::Instant::from(now);
}

std::optional<Json> object_of(const std::string& body) {
  // With exceptions off, malformed text gives a discarded value, which is not an object, so bad
  // JSON ends as nothing instead of throwing.
  Json value = Json::parse(body, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  return value;
}

std::optional<std::string> text_member(const std::optional<Json>& object, const char* key) {
  // The contains test must come first: operator[] on a const object requires the key to exist.
  if (!object || !object->contains(key) || !(*object)[key].is_string()) return std::nullopt;
  return (*object)[key].get<std::string>();
}

}  // namespace

bool Payments::handles(const RecordedRequest& request) {
  const std::string_view path = request.path;
  return path == "/v1/membership/upgrade-quotes" || path == "/v1/me/pending-order" || path == kOrdersPath ||
         path.starts_with("/v1/orders/");
}

// The pointer stays valid while other orders are added, since std::map does not move its elements.
Payments::Order* Payments::find(const std::string& id) {
  const auto it = orders_.find(id);
  return it == orders_.end() ? nullptr : &it->second;
}

// The order the account is working on: the latest one still to be paid, or paid and not yet applied.
Payments::Order* Payments::pending(Clock::time_point now) {
  // Goes by ids_ from the newest back, because orders_ is sorted by random id and says nothing
  // about age.
  for (auto id = ids_.rbegin(); id != ids_.rend(); ++id) {
    Order& order = orders_.at(*id);
    // An unpaid order drops out once it lapses, though its status still reads PENDING_PAYMENT; a
    // paid one waiting to be applied stays pending whatever its expiry.
    const std::string status = order.record["status"];
    if ((status == "PENDING_PAYMENT" && !lapsed(order.record, now)) ||
        (status == "PAID" && !order.record["membershipApplied"].get<bool>()))
      return &order;
  }
  return nullptr;
}

// The caller passes a record that already holds expiry, plan and price, and has checked that the
// key is new; a known key would be pointed at the new order.
Payments::Order& Payments::create(Json record, const std::string& key) {
  const std::string id = uuid::hyphenated(uuid::random_v4());
  record["orderId"] = id;
  record["status"] = "PENDING_PAYMENT";
  record["membershipApplied"] = false;
  Order& order = orders_[id];
  order.record = std::move(record);
  order.number = ++made_;
  ids_.push_back(id);
  by_key_[key] = id;
  return order;
}

// The amounts are fixed whatever the current plan: 9900 less 1900 credit leaves 8000. A membership
// body without a plan string counts as BASIC.
Json Payments::upgrade_quote(const std::string& membership, Clock::time_point now) {
  const auto current = object_of(membership);
  const std::string id = uuid::hyphenated(uuid::random_v4());
  Json quote{{"quoteId", id},
             {"fromPlan", text_member(current, "plan").value_or("BASIC")},
             {"toPlan", "MAX"},
             {"billingCycle", "MONTHLY"},
             {"targetFullPriceFen", 9900},
             {"unusedSourceCreditFen", 1900},
             {"amountFen", 8000},
             {"currency", "CNY"},
             {"quoteExpiresAt", quote_expiry_.value_or(rfc3339_of(now + kQuoteLifetime))}};
  // Kept so that an upgrade order can copy its plan and amount by quote id. Ordering does not
  // remove it.
  quotes_[id] = quote;
  return quote;
}

void Payments::settle(Order& order, const std::string& status, bool membership_applied, std::string& membership) {
  order.record["status"] = status;
  order.record["membershipApplied"] = membership_applied;
  if (status != "PAID" || !membership_applied) return;
  // Only the plan member changes; a membership body that is not a JSON object is left alone,
  // though the order is still settled.
  if (auto record = object_of(membership)) {
    (*record)["plan"] = order.record["plan"];
    membership = record->dump();
  }
}

Reply Payments::answer(const RecordedRequest& request, const std::string& prices, std::string& membership,
                       Clock::time_point now) {
  const auto body = object_of(request.body);
  const std::string route = request.method + " " + request.path;

  if (route == "POST /v1/membership/upgrade-quotes") {
    // An absent targetPlan is an empty optional, which differs from "MAX", so it is refused too.
    if (text_member(body, "targetPlan") != "MAX") return error_reply(400, "UPGRADE_NOT_ELIGIBLE");
    return Reply::json(200, upgrade_quote(membership, now).dump());
  }
  if (route == "GET /v1/me/pending-order") {
    const Order* order = pending(now);
    return Reply::json(200, Json{{"order", order ? order->record : Json(nullptr)}}.dump());
  }

  if (route == "POST /v1/orders" || route == "POST /v1/orders/upgrades") {
    const auto key = request.header("x-murmelin-idempotency-key");
    if (!key) return error_reply(400, "IDEMPOTENCY_KEY_REQUIRED");
    // Must come before the pending check: a retry with the same key would otherwise be refused
    // because of the very order it created. The order is returned in its present state, and the
    // new body is not compared.
    if (const auto known = by_key_.find(*key); known != by_key_.end())
      return Reply::json(200, orders_.at(known->second).record.dump());
    if (pending(now)) return error_reply(409, "PENDING_ORDER_EXISTS");
    Json record{{"expiresAt", rfc3339_of(now + kOrderLifetime)}};
    if (route == "POST /v1/orders") {
      const auto code = text_member(body, "priceCode");
      const auto catalogue = object_of(prices);
      // Points into catalogue, which must outlive the copying below. If several prices share the
      // code, the last one wins.
      const Json* price = nullptr;
      if (code && catalogue && (*catalogue)["prices"].is_array())
        for (const Json& offered : (*catalogue)["prices"])
          if (offered.value("code", std::string()) == *code) price = &offered;
      if (!price) return error_reply(400, "PRICE_NOT_FOUND");
      record.update(Json{{"plan", (*price)["plan"]},
                         {"billingCycle", (*price)["billingCycle"]},
                         {"amountFen", (*price)["amountFen"]},
                         {"currency", (*price)["currency"]}});
    } else {
      const auto id = text_member(body, "quoteId");
      // A missing id and an unknown one both end at quotes_.end(), so they get the same answer.
      const auto quote = id ? quotes_.find(*id) : quotes_.end();
      if (quote == quotes_.end()) return error_reply(409, "UPGRADE_QUOTE_STALE");
      const auto until = rfc3339::parse(quote->second["quoteExpiresAt"].get<std::string>());
      if (!until || *until <= rfc3339::Instant::from(now)) return error_reply(409, "UPGRADE_QUOTE_EXPIRED");
      record.update(Json{{"plan", quote->second["toPlan"]},
                         {"billingCycle", quote->second["billingCycle"]},
                         {"amountFen", quote->second["amountFen"]},
                         {"currency", quote->second["currency"]}});
    }
    // The key is stored only here, so a refused request leaves it free for another try.
    return Reply::json(200, create(std::move(record), *key).record.dump());
  }

  // /v1/orders/{id} and its actions.
  std::string rest = request.path.substr(kOrdersPath.size() + 1);
  std::string tail;
  // For "/v1/orders/abc/cancel", rest starts as "abc/cancel" and is split into "abc" and
  // "/cancel"; without a second slash, tail stays empty.
  if (const auto slash = rest.find('/'); slash != std::string::npos) {
    tail = rest.substr(slash);
    rest.resize(slash);
  }
  Order* order = find(rest);
  if (!order) return error_reply(404, "ORDER_NOT_FOUND");
  const std::string status = order->record["status"];
  if (request.method == "POST" && tail == "/cancel") {
    if (status == "PAID") return error_reply(409, "ORDER_ALREADY_PAID");
    // Also accepts an order that is already closed. Once CLOSED it is no longer pending, so a new
    // key can create another order.
    order->record["status"] = "CLOSED";
    return Reply::json(200, order->record.dump());
  }
  if (request.method == "POST" && tail == "/wechat-native") {
    if (status != "PENDING_PAYMENT" || lapsed(order->record, now)) return error_reply(409, "ORDER_CLOSED");
    // Starts the count of queries, or restarts it when a code is asked for again.
    order->queries_since_code = 0;
    // The URL goes into a copy, so later queries of the order don't show it.
    Json reply = order->record;
    reply["codeUrl"] = code_url_.value_or("weixin://wxpay/bizpayurl?pr=Qv" + std::to_string(order->number));
    return Reply::json(200, reply.dump());
  }
  // The count goes from 0 to 1 at the first query and to 2 at the second, which settles the order;
  // at -1 it doesn't move. It advances even with pay_when_queried_ off, so switching that on later
  // can pay at the next query.
  const bool query = (request.method == "GET" && tail.empty()) || (request.method == "POST" && tail == "/refresh");
  if (!query) return error_reply(404, "NOT_FOUND");
  // A query or a refresh: the stand-in's user pays at the second one after the code was shown.
  if (order->queries_since_code >= 0 && ++order->queries_since_code >= 2 && pay_when_queried_ &&
      status == "PENDING_PAYMENT")
    settle(*order, "PAID", true, membership);
  // Read after settling, so the query that triggers payment already shows PAID.
  return Reply::json(200, order->record.dump());
}

std::optional<std::string> Payments::latest_order() const {
  if (ids_.empty()) return std::nullopt;
  return orders_.at(ids_.back()).record.dump();
}

// Sets the status without looking at the present one, so even a closed order can become paid.
bool Payments::settle_latest(const std::string& status, bool membership_applied, std::string& membership) {
  if (ids_.empty()) return false;
  settle(orders_.at(ids_.back()), status, membership_applied, membership);
  return true;
}

bool Payments::set_latest_expiry(const std::string& expires_at) {
  if (ids_.empty()) return false;
  // The text is stored unchecked; if it can't be parsed, the order counts as lapsed.
  orders_.at(ids_.back()).record["expiresAt"] = expires_at;
  return true;
}

}  // namespace quorvel::fakes

namespace quorvel::fakes {

std::optional<std::string> FakeService::latest_order() const {
  std::lock_guard lock(endpoints().mutex);
  return endpoints().payments.latest_order();
}

void FakeService::settle_latest_order(std::string status, bool membership_applied) {
  std::lock_guard lock(endpoints().mutex);
  // Order and membership change under one lock, so no request sees one without the other. Without
  // an order nothing happens.
  endpoints().payments.settle_latest(status, membership_applied, endpoints().membership);
}

void FakeService::set_latest_order_expiry(std::string expires_at) {
  std::lock_guard lock(endpoints().mutex);
  endpoints().payments.set_latest_expiry(expires_at);
}

void FakeService::set_payment_code_url(std::optional<std::string> url) {
  std::lock_guard lock(endpoints().mutex);
  endpoints().payments.set_code_url(std::move(url));
}

void FakeService::set_quote_expiry(std::optional<std::string> expires_at) {
  std::lock_guard lock(endpoints().mutex);
  endpoints().payments.set_quote_expiry(std::move(expires_at));
}

void FakeService::pay_orders_when_queried(bool on) {
  std::lock_guard lock(endpoints().mutex);
  endpoints().payments.pay_when_queried(on);
}

// Each setter replaces a whole body built from the defaults, so bodies set earlier are lost. The
// setters take the mutex themselves, so the caller must not hold it.
void enable_stand_in_billing(FakeService& service) {
  Json bootstrap = Json::parse(default_bootstrap_json());
  bootstrap["features"]["wechatNativeBilling"] = true;
  service.set_bootstrap(bootstrap.dump());
  // A MAX plan beside BASIC and PRO, so that a PRO member has an upgrade to buy.
  Json plans = Json::parse(default_plans_json());
  plans["plans"].push_back(Json{{"code", "MAX"},
                                {"name", "Max"},
                                {"version", 1},
                                {"entitlements", {{"managedAudioMsMonthly", nullptr}, {"managedTextAccess", true}}}});
  service.set_plans(plans.dump());
  Json prices = Json::parse(default_prices_json());
  // Plan and full price match what upgrade_quote hands out: MAX at 9900.
  prices["prices"].push_back(Json{{"code", "MAX_MONTHLY"},
                                  {"plan", "MAX"},
                                  {"planName", "Max"},
                                  {"billingCycle", "MONTHLY"},
                                  {"amountFen", 9900},
                                  {"currency", "CNY"}});
  prices["paidUpgradeEnabled"] = true;
  service.set_prices(prices.dump());
  service.pay_orders_when_queried(true);
}

}  // namespace quorvel::fakes
