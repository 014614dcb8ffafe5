#include "src/account/records.hpp"

#include <gtest/gtest.h>

#include "base/failure.hpp"

namespace quorvel::account {
namespace {

// The record written back, or "unreadable".
template <class T>
std::string round_trip(std::string_view body) {
  try {
    return json::to_text(read_record<T>(body));
  } catch (const Failure& f) {
    EXPECT_EQ(f.code(), "JSON_INVALID") << body;
    return "unreadable";
  }
}

constexpr std::string_view kEntitlements = R"("entitlements":{"managedAudioMsMonthly":60000,"managedTextAccess":true})";

struct Case {
  std::string_view name;
  std::string body;
  std::string written;
};

TEST(MembershipSummary, ReadsAndWritesByItsRules) {
  const std::string period = R"("plan":"PRO","status":"ACTIVE","periodStart":"2025-01-01T00:00:00Z",)"
                             R"("periodEnd":"2025-02-01T00:00:00Z",)";
  const std::string written = R"({"plan":"PRO","status":"ACTIVE","periodStart":"2025-01-01T00:00:00Z",)"
                              R"("periodEnd":"2025-02-01T00:00:00Z",)";
  const Case cases[] = {
      {"paidThrough absent", "{" + period + std::string(kEntitlements) + "}",
       written + R"("paidThrough":null,)" + std::string(kEntitlements) + "}"},
      {"paidThrough null", "{" + period + R"("paidThrough":null,)" + std::string(kEntitlements) + "}",
       written + R"("paidThrough":null,)" + std::string(kEntitlements) + "}"},
      {"paidThrough at +08:00 moves to UTC",
       "{" + period + R"("paidThrough":"2025-02-01T08:00:00+08:00",)" + std::string(kEntitlements) + "}",
       written + R"("paidThrough":"2025-02-01T00:00:00Z",)" + std::string(kEntitlements) + "}"},
      {"no monthly limit", "{" + period + R"("entitlements":{"managedTextAccess":false}})",
       written + R"("paidThrough":null,"entitlements":{"managedAudioMsMonthly":null,"managedTextAccess":false}})"},
      {"unknown keys anywhere are skipped",
       R"({"x":1,)" + period + R"("entitlements":{"y":[],"managedTextAccess":false},"z":{}})",
       written + R"("paidThrough":null,"entitlements":{"managedAudioMsMonthly":null,"managedTextAccess":false}})"},
      {"the array form in table order",
       R"(["PRO","ACTIVE","2025-01-01T00:00:00Z","2025-02-01T00:00:00Z",null,[60000,true]])",
       written + R"("paidThrough":null,)" + std::string(kEntitlements) + "}"},
      {"managedTextAccess missing", "{" + period + R"("entitlements":{"managedAudioMsMonthly":1}})", "unreadable"},
      {"entitlements missing", "{" + period.substr(0, period.size() - 1) + "}", "unreadable"},
      {"a repeated key", "{" + period + R"("plan":"MAX",)" + std::string(kEntitlements) + "}", "unreadable"},
      {"periodStart without an offset",
       R"({"plan":"PRO","status":"ACTIVE","periodStart":"2025-01-01T00:00:00","periodEnd":"2025-02-01T00:00:00Z",)" +
           std::string(kEntitlements) + "}",
       "unreadable"},
      {"a monthly limit with a fraction",
       "{" + period + R"("entitlements":{"managedAudioMsMonthly":1.5,"managedTextAccess":true}})", "unreadable"},
      {"a plan that is no string",
       R"({"plan":1,"status":"ACTIVE","periodStart":"2025-01-01T00:00:00Z",)"
       R"("periodEnd":"2025-02-01T00:00:00Z",)" +
           std::string(kEntitlements) + "}",
       "unreadable"},
      {"text after the value", "{" + period + std::string(kEntitlements) + "} x", "unreadable"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip<MembershipSummary>(c.body), c.written) << c.name;
}

TEST(UsageSummary, ReadsQuantitiesStrictly) {
  const std::string head = R"({"periodStart":"2025-01-01T12:00:00.5Z","periodEnd":"2025-02-01T00:00:00Z","usage":)";
  const std::string written_head =
      R"({"periodStart":"2025-01-01T12:00:00.500Z","periodEnd":"2025-02-01T00:00:00Z","usage":)";
  const Case cases[] = {
      {"only used", head + R"({"managedAudioMs":{"used":5},"managedTextRequests":{"used":-2}}})",
       written_head + R"({"managedAudioMs":{"used":5,"limit":null,"remaining":null},)"
                      R"("managedTextRequests":{"used":-2,"limit":null,"remaining":null}}})"},
      {"limits given",
       head + R"({"managedAudioMs":{"used":5,"limit":10,"remaining":5},"managedTextRequests":[1,2,1]}})",
       written_head + R"({"managedAudioMs":{"used":5,"limit":10,"remaining":5},)"
                      R"("managedTextRequests":{"used":1,"limit":2,"remaining":1}}})"},
      {"the largest integer",
       head + R"({"managedAudioMs":{"used":9223372036854775807},"managedTextRequests":{"used":0}}})",
       written_head + R"({"managedAudioMs":{"used":9223372036854775807,"limit":null,"remaining":null},)"
                      R"("managedTextRequests":{"used":0,"limit":null,"remaining":null}}})"},
      {"used missing", head + R"({"managedAudioMs":{"limit":5},"managedTextRequests":{"used":0}}})", "unreadable"},
      {"used 1.0", head + R"({"managedAudioMs":{"used":1.0},"managedTextRequests":{"used":0}}})", "unreadable"},
      {"used 1e3", head + R"({"managedAudioMs":{"used":1e3},"managedTextRequests":{"used":0}}})", "unreadable"},
      {"beyond 64 bits", head + R"({"managedAudioMs":{"used":9223372036854775808},"managedTextRequests":{"used":0}}})",
       "unreadable"},
      {"a repeated key inside", head + R"({"managedAudioMs":{"used":1,"used":2},"managedTextRequests":{"used":0}}})",
       "unreadable"},
      {"one quantity missing", head + R"({"managedAudioMs":{"used":1}}})", "unreadable"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip<UsageSummary>(c.body), c.written) << c.name;
}

TEST(PurchaseRecords, OrdersQuotesAndPaymentsNeedEveryKey) {
  const std::string order = R"("orderId":"67E55044-10B1-426F-9247-BB680E5FE0C8","plan":"PRO","billingCycle":"MONTHLY",)"
                            R"("amountFen":2900,"currency":"CNY","status":"PENDING_PAYMENT",)"
                            R"("expiresAt":"2025-03-01T12:15:00Z","membershipApplied":false)";
  EXPECT_EQ(read_record<Order>("{" + order + R"(,"extra":1})").orderId.text(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_THROW(read_record<Order>(R"({"orderId":"not-a-uuid")" + order.substr(order.find(',')) + "}"), Failure);
  EXPECT_THROW(read_record<Order>("{" + order.substr(0, order.rfind(',')) + "}"), Failure);  // membershipApplied

  const NativePayment payment =
      read_record<NativePayment>(R"({"codeUrl":"weixin://wxpay/bizpayurl?pr=abc",)" + order + "}");
  EXPECT_EQ(payment.codeUrl, "weixin://wxpay/bizpayurl?pr=abc");
  EXPECT_EQ(payment.order.amountFen, 2900);
  EXPECT_THROW(read_record<NativePayment>("{" + order + "}"), Failure);
  EXPECT_THROW(read_record<NativePayment>(R"({"codeUrl":"weixin://wxpay/x","plan":"PRO"})"), Failure);

  EXPECT_FALSE(read_record<Pending>("{}").order);
  EXPECT_FALSE(read_record<Pending>(R"({"order":null})").order);
  EXPECT_TRUE(read_record<Pending>("{\"order\":{" + order + "}}").order);

  const std::string quote = R"({"quoteId":"67e55044-10b1-426f-9247-bb680e5fe0c8","fromPlan":"PRO","toPlan":"MAX",)"
                            R"("billingCycle":"YEARLY","targetFullPriceFen":59000,"unusedSourceCreditFen":12000,)"
                            R"("amountFen":47000,"currency":"CNY","quoteExpiresAt":"2025-03-01T12:15:00.25+00:00"})";
  EXPECT_EQ(json::to_text(read_record<UpgradeQuote>(quote)),
            R"({"quoteId":"67e55044-10b1-426f-9247-bb680e5fe0c8","fromPlan":"PRO","toPlan":"MAX",)"
            R"("billingCycle":"YEARLY","targetFullPriceFen":59000,"unusedSourceCreditFen":12000,)"
            R"("amountFen":47000,"currency":"CNY","quoteExpiresAt":"2025-03-01T12:15:00.250Z"})");
}

TEST(Catalogue, PlansAndPricesByTheirRules) {
  EXPECT_EQ(round_trip<Plans>(R"({"plans":[{"code":"BASIC","name":"Basic","version":1,)"
                              R"("entitlements":{"managedTextAccess":false}}]})"),
            R"({"plans":[{"code":"BASIC","name":"Basic","version":1,)"
            R"("entitlements":{"managedAudioMsMonthly":null,"managedTextAccess":false}}]})");
  EXPECT_EQ(round_trip<Plans>(R"({"plans":[]})"), R"({"plans":[]})");
  EXPECT_EQ(round_trip<Plans>(R"({"plans":[{"code":"B","name":"B","version":2147483648,)"
                              R"("entitlements":{"managedTextAccess":false}}]})"),
            "unreadable");
  EXPECT_EQ(round_trip<Plans>(R"({"plans":[{"code":"B","name":"B","version":1,"entitlements":{}}]})"), "unreadable");
  EXPECT_EQ(round_trip<Prices>(R"({"prices":[]})"), R"({"prices":[],"paidUpgradeEnabled":false})");
  EXPECT_EQ(round_trip<Prices>(R"({"paidUpgradeEnabled":true})"), "unreadable");
  EXPECT_EQ(round_trip<Prices>(R"({"prices":[{"code":"P","plan":"PRO","planName":"Pro","billingCycle":"MONTHLY",)"
                               R"("amountFen":-1,"currency":"CNY","x":0}],"paidUpgradeEnabled":true})"),
            R"({"prices":[{"code":"P","plan":"PRO","planName":"Pro","billingCycle":"MONTHLY","amountFen":-1,)"
            R"("currency":"CNY"}],"paidUpgradeEnabled":true})");
}

}  // namespace
}  // namespace quorvel::account
