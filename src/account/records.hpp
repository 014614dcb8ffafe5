// The records the service sends about the signed-in account and its purchases, with their JSON
// forms: membership and usage, the plan catalogue, prices, orders, upgrade quotes and WeChat Pay
// payments. Read strictly (read_record): one JSON value and nothing after it, unknown keys skipped,
// a repeated key, a missing required key, a wrong type, a fraction or exponent where an integer is
// expected, an integer outside its range, an unreadable date-time or UUID each refuse the whole
// record; an object or the array of its values in table order. Written compact with every key, in
// table order, an absent optional value as null. Pure values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/rfc3339.hpp"
#include "base/uuid.hpp"

namespace quorvel::account {

using Instant = rfc3339::Instant;

// A UUID read from any form uuid::parse takes; written hyphenated in lower case.
struct Uuid {
  uuid::Bytes bytes{};
  std::string text() const { return uuid::hyphenated(bytes); }
  bool operator==(const Uuid&) const = default;
};

struct MembershipEntitlements {
  std::optional<std::int64_t> managedAudioMsMonthly;  // none: no monthly limit
  bool managedTextAccess = false;
};
using PlanEntitlements = MembershipEntitlements;

struct MembershipSummary {
  std::string plan;
  std::string status;
  Instant periodStart;
  Instant periodEnd;
  std::optional<Instant> paidThrough;
  MembershipEntitlements entitlements;
};

struct QuantityUsage {
  std::int64_t used = 0;
  std::optional<std::int64_t> limit;      // none: unlimited
  std::optional<std::int64_t> remaining;  // none: the service states none
};

struct UsageItems {
  QuantityUsage managedAudioMs;
  QuantityUsage managedTextRequests;
};

struct UsageSummary {
  Instant periodStart;
  Instant periodEnd;
  UsageItems usage;
};

struct Price {
  std::string code;
  std::string plan;
  std::string planName;
  std::string billingCycle;
  std::int64_t amountFen = 0;
  std::string currency;
};

struct Order {
  Uuid orderId;
  std::string plan;
  std::string billingCycle;
  std::int64_t amountFen = 0;
  std::string currency;
  std::string status;
  Instant expiresAt;
  bool membershipApplied = false;
};

// The account view writes it without `quoteId`, which stays inside the back end.
struct UpgradeQuote {
  Uuid quoteId;
  std::string fromPlan;
  std::string toPlan;
  std::string billingCycle;
  std::int64_t targetFullPriceFen = 0;
  std::int64_t unusedSourceCreditFen = 0;
  std::int64_t amountFen = 0;
  std::string currency;
  Instant quoteExpiresAt;
};

// `codeUrl` beside every key of the order, in one object.
struct NativePayment {
  std::string codeUrl;
  Order order;
};

// GET /v1/membership/prices; `paidUpgradeEnabled` false when absent.
struct Prices {
  std::vector<Price> prices;
  bool paidUpgradeEnabled = false;
};

// GET /v1/me/pending-order; an absent order is none.
struct Pending {
  std::optional<Order> order;
};

struct MembershipPlan {
  std::string code;
  std::string name;
  std::int32_t version = 0;
  PlanEntitlements entitlements;
};

// GET /v1/plans.
struct Plans {
  std::vector<MembershipPlan> plans;
};

// The record a whole reply body holds; throws Failure "JSON_INVALID: ..." when it holds none.
template <class T>
T read_record(std::string_view body) {
  return json::decode<T>(json::parse(body));
}

}  // namespace quorvel::account

namespace quorvel::json {

template <>
struct Codec<rfc3339::Instant> {
  static void encode(const rfc3339::Instant& value, Ordered& out) { out = rfc3339::format(value); }
  static rfc3339::Instant decode(const Value& value);
};

template <>
struct Codec<account::Uuid> {
  static void encode(const account::Uuid& value, Ordered& out) { out = value.text(); }
  static account::Uuid decode(const Value& value);
};

template <>
struct Codec<account::NativePayment> {
  static account::NativePayment decode(const Value& value);
};

template <>
struct Record<account::MembershipEntitlements> {
  using T = account::MembershipEntitlements;
  static constexpr auto fields = std::make_tuple(field("managedAudioMsMonthly", &T::managedAudioMsMonthly),
                                                 field("managedTextAccess", &T::managedTextAccess));
};

template <>
struct Record<account::MembershipSummary> {
  using T = account::MembershipSummary;
  static constexpr auto fields =
      std::make_tuple(field("plan", &T::plan), field("status", &T::status), field("periodStart", &T::periodStart),
                      field("periodEnd", &T::periodEnd), field("paidThrough", &T::paidThrough),
                      field("entitlements", &T::entitlements));
};

template <>
struct Record<account::QuantityUsage> {
  using T = account::QuantityUsage;
  static constexpr auto fields =
      std::make_tuple(field("used", &T::used), field("limit", &T::limit), field("remaining", &T::remaining));
};

template <>
struct Record<account::UsageItems> {
  using T = account::UsageItems;
  static constexpr auto fields = std::make_tuple(field("managedAudioMs", &T::managedAudioMs),
                                                 field("managedTextRequests", &T::managedTextRequests));
};

template <>
struct Record<account::UsageSummary> {
  using T = account::UsageSummary;
  static constexpr auto fields = std::make_tuple(field("periodStart", &T::periodStart),
                                                 field("periodEnd", &T::periodEnd), field("usage", &T::usage));
};

template <>
struct Record<account::Price> {
  using T = account::Price;
  static constexpr auto fields = std::make_tuple(
      field("code", &T::code), field("plan", &T::plan), field("planName", &T::planName),
      field("billingCycle", &T::billingCycle), field("amountFen", &T::amountFen), field("currency", &T::currency));
};

template <>
struct Record<account::Order> {
  using T = account::Order;
  static constexpr auto fields =
      std::make_tuple(field("orderId", &T::orderId), field("plan", &T::plan), field("billingCycle", &T::billingCycle),
                      field("amountFen", &T::amountFen), field("currency", &T::currency), field("status", &T::status),
                      field("expiresAt", &T::expiresAt), field("membershipApplied", &T::membershipApplied));
};

template <>
struct Record<account::UpgradeQuote> {
  using T = account::UpgradeQuote;
  static constexpr auto fields =
      std::make_tuple(field("quoteId", &T::quoteId), field("fromPlan", &T::fromPlan), field("toPlan", &T::toPlan),
                      field("billingCycle", &T::billingCycle), field("targetFullPriceFen", &T::targetFullPriceFen),
                      field("unusedSourceCreditFen", &T::unusedSourceCreditFen), field("amountFen", &T::amountFen),
                      field("currency", &T::currency), field("quoteExpiresAt", &T::quoteExpiresAt));
};

template <>
struct Record<account::Prices> {
  using T = account::Prices;
  static constexpr auto fields =
      std::make_tuple(field("prices", &T::prices), field("paidUpgradeEnabled", &T::paidUpgradeEnabled, kDefaulted));
};

template <>
struct Record<account::Pending> {
  using T = account::Pending;
  static constexpr auto fields = std::make_tuple(field("order", &T::order));
};

template <>
struct Record<account::MembershipPlan> {
  using T = account::MembershipPlan;
  static constexpr auto fields =
      std::make_tuple(field("code", &T::code), field("name", &T::name), field("version", &T::version),
                      field("entitlements", &T::entitlements));
};

template <>
struct Record<account::Plans> {
  using T = account::Plans;
  static constexpr auto fields = std::make_tuple(field("plans", &T::plans));
};

}  // namespace quorvel::json
