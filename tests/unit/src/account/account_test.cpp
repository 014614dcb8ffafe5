/*
 * Checks how account states and service replies become codes, records and the JSON of the account
 * view, and how the runtime keeps logins, orders and creation keys apart over time. The first
 * tests are tables over functions that keep no state. The later ones hold the runtime's lock while
 * they use it, and their steps build on each other: a session is stored, its identity committed, a
 * login cancelled and everything cleared. Counters called generations record these changes, each
 * moving by its own rule.
 */
#include <gtest/gtest.h>

#include "base/failure.hpp"
#include "src/account/gate.hpp"
#include "src/account/purchases.hpp"
#include "src/account/requests.hpp"
#include "src/account/runtime.hpp"
#include "src/account/summaries.hpp"
#include "src/account/view.hpp"
#include "tests/support/failure_of.hpp"

namespace quorvel::account {
namespace {

TEST(AccountGate, AnswersByStateAndProfile) {
  // An empty code means that the gate lets the account through.
  struct Case {
    std::string_view auth_state;
    std::optional<std::string> error_code;
    bool profile;
    std::optional<std::string_view> code;
  };
  // Only "signedIn" with a profile passes. "signedOut" gives its own code even when a profile is
  // still cached. States and error codes are compared whole and with their case, so "SignedIn" and
  // "AUTH_EXPIRED: detail" fall through to ACCOUNT_RESTORE_REQUIRED.
  const Case cases[] = {
      {"signedIn", std::nullopt, true, std::nullopt},
      {"signedIn", std::nullopt, false, "ACCOUNT_RESTORE_REQUIRED"},  // no cached profile
      {"signedOut", std::nullopt, false, "ACCOUNT_REQUIRED"},
      {"signedOut", std::nullopt, true, "ACCOUNT_REQUIRED"},
      {"authFailed", "AUTH_EXPIRED", false, "ACCOUNT_SESSION_EXPIRED"},
      {"authFailed", "AUTH_REFRESH_FAILED", false, "ACCOUNT_RESTORE_REQUIRED"},
      {"authFailed", "AUTH_EXPIRED: detail", false, "ACCOUNT_RESTORE_REQUIRED"},
      {"authFailed", std::nullopt, true, "ACCOUNT_RESTORE_REQUIRED"},
      {"restoring", std::nullopt, true, "ACCOUNT_RESTORE_REQUIRED"},
      {"refreshing", std::nullopt, true, "ACCOUNT_RESTORE_REQUIRED"},
      {"SignedIn", std::nullopt, true, "ACCOUNT_RESTORE_REQUIRED"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(account_access::gate_code(c.auth_state, c.error_code, c.profile), c.code)
        << c.auth_state << " " << c.error_code.value_or("-") << " " << c.profile;
}

// The profile the reply holds, or the code it fails with.
std::string decoded(unsigned status, std::string body) {
  // Turns both outcomes into one string so that a table can compare them. "profile -" is a reply
  // that was read but holds no display name.
  try {
    const AccountProfile profile = decode_account<AccountProfile>(net::Response{status, {}, std::move(body)});
    return "profile " + profile.displayName.value_or("-");
  } catch (const Failure& f) { return f.code(); }
}

TEST(DecodeAccount, TwoXxIsTheRecordAnythingElseTheAllowListedCode) {
  struct Case {
    unsigned status;
    std::string_view body;
    std::string_view answer;
  };
  // In a 2xx reply unknown members are ignored and missing ones allowed, but a wrong type, a bad
  // UUID or trailing text fails. For other statuses the code at error.code counts if it is on the
  // list, even with a 302. AUTH_EXPIRED and ACCOUNT_REQUIRED are not accepted from the service, so
  // a reply cannot pass itself off as one of those sign-in states.
  const Case cases[] = {
      {200, R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","displayName":"Li","extra":1})", "profile Li"},
      {201, R"({})", "profile -"},
      {200, R"({"id":"not-a-uuid"})", "ACCOUNT_INVALID_RESPONSE"},
      {200, R"({"displayName":5})", "ACCOUNT_INVALID_RESPONSE"},
      {200, R"({} trailing)", "ACCOUNT_INVALID_RESPONSE"},
      {200, R"([])", "ACCOUNT_INVALID_RESPONSE"},
      {204, "", "ACCOUNT_INVALID_RESPONSE"},
      {404, R"({"error":{"code":"ORDER_NOT_FOUND"}})", "ORDER_NOT_FOUND"},
      {401, R"({"error":{"code":"ACCOUNT_UNAUTHORIZED"}})", "ACCOUNT_UNAUTHORIZED"},
      {302, R"({"error":{"code":"EXCHANGE_CODE_USED"}})", "EXCHANGE_CODE_USED"},
      {500, R"({"error":{"code":"INTERNAL"}})", "ACCOUNT_SERVICE_UNAVAILABLE"},
      {503, "<html>busy</html>", "ACCOUNT_SERVICE_UNAVAILABLE"},
      {409, R"({"code":"ORDER_NOT_FOUND"})", "ACCOUNT_SERVICE_UNAVAILABLE"},
      {409, R"({"error":{"code":7}})", "ACCOUNT_SERVICE_UNAVAILABLE"},
      {409, R"({"error":{"code":"order_not_found"}})", "ACCOUNT_SERVICE_UNAVAILABLE"},
      {400, R"({"error":{"code":"AUTH_EXPIRED"}})", "ACCOUNT_SERVICE_UNAVAILABLE"},
      {400, R"({"error":{"code":"ACCOUNT_REQUIRED"}})", "ACCOUNT_SERVICE_UNAVAILABLE"},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.status, std::string(c.body)), c.answer) << c.status << " " << c.body;
  // A 2xx without a body fails alike for every record.
  EXPECT_THROW(decode_account<MembershipSummary>(net::Response{204, {}, ""}), Failure);
  // Even a record that can hold any JSON fails here, because an empty body is not JSON.
  EXPECT_THROW(decode_account<json::Value>(net::Response{204, {}, ""}), Failure);
}

TEST(RecordState, FollowsTheWholeCode) {
  struct Case {
    std::string_view code;
    std::string_view state;
  };
  // Codes are matched whole: with a detail added, AUTH_EXPIRED is no longer a sign-in error.
  // Unknown and empty codes fall back to "unavailable".
  constexpr Case cases[] = {
      {"AUTH_EXPIRED", "authError"},
      {"ACCOUNT_REQUIRED", "authError"},
      {"AUTH_REFRESH_FAILED", "authError"},
      {"ACCOUNT_UNAUTHORIZED", "authError"},
      {"NETWORK_TIMEOUT", "networkError"},
      {"NETWORK_REQUEST_FAILED", "networkError"},
      {"ACCOUNT_INVALID_RESPONSE", "unavailable"},
      {"ACCOUNT_SERVICE_UNAVAILABLE", "unavailable"},
      {"AUTH_EXPIRED: detail", "unavailable"},
      {"", "unavailable"},
  };
  for (const auto& c : cases) EXPECT_EQ(record_state(c.code), c.state) << c.code;
}

// Serves as the expected text for a new view and for one that has been cleared, so the two must
// stay the same. It is compared byte for byte, so the order of members counts, and the idle
// payment state is an empty string, not null.
constexpr std::string_view kSignedOutView =
    R"({"authState":"signedOut","displayName":null,"accountId":null,"avatarDataUrl":null,"loginState":"idle",)"
    R"("loginProvider":null,"loginExpiresAt":null,"errorCode":null,"membershipState":"unavailable",)"
    R"("membership":null,"usageState":"unavailable","usage":null,"payment":{"state":"","prices":[],"plan":null,)"
    R"("amountFen":null,"currency":null,"billingCycle":null,"expiresAt":null,"qrDataUrl":null,"errorCode":null,)"
    R"("paidUpgradeEnabled":false,"upgradeQuote":null}})";

TEST(AccountView, TheSignedOutViewByteForByte) { EXPECT_EQ(json::write(to_json(AccountView{})), kSignedOutView); }

TEST(AccountView, PaymentsShowTheQuoteWithoutItsId) {
  PaymentView payment;
  payment.state = "ready";
  payment.prices.push_back(Price{"PRO_MONTHLY", "PRO", "Pro", "MONTHLY", 2900, "CNY"});
  payment.amountFen = 47000;
  // The microsecond has to survive parsing and writing, while the quote's time below, which has no
  // fraction, is written without one.
  payment.expiresAt = rfc3339::parse("2025-03-01T12:15:00.000001Z");
  // The amounts agree with each other: the full price of 59000 less the unused credit of 12000
  // leaves 47000.
  payment.upgradeQuote = read_record<UpgradeQuote>(
      R"({"quoteId":"67e55044-10b1-426f-9247-bb680e5fe0c8","fromPlan":"PRO","toPlan":"MAX","billingCycle":"YEARLY",)"
      R"("targetFullPriceFen":59000,"unusedSourceCreditFen":12000,"amountFen":47000,"currency":"CNY",)"
      R"("quoteExpiresAt":"2025-03-01T12:15:00Z"})");
  // The quoteId was read above but must be absent from this text.
  EXPECT_EQ(
      json::write(to_json(payment)),
      R"({"state":"ready","prices":[{"code":"PRO_MONTHLY","plan":"PRO","planName":"Pro","billingCycle":"MONTHLY",)"
      R"("amountFen":2900,"currency":"CNY"}],"plan":null,"amountFen":47000,"currency":null,"billingCycle":null,)"
      R"("expiresAt":"2025-03-01T12:15:00.000001Z","qrDataUrl":null,"errorCode":null,"paidUpgradeEnabled":false,)"
      R"("upgradeQuote":{"fromPlan":"PRO","toPlan":"MAX","billingCycle":"YEARLY","targetFullPriceFen":59000,)"
      R"("unusedSourceCreditFen":12000,"amountFen":47000,"currency":"CNY","quoteExpiresAt":"2025-03-01T12:15:00Z"}})");
}

TEST(AccountRuntime, GenerationsMoveByTheirOwnRules) {
  AccountRuntime runtime;
  // Held to the end of the test, since the runtime is used under its lock. It is declared after
  // the runtime and so released before the runtime is destroyed.
  MutexLock hold(runtime.lock());
  AccountProfile profile;
  // Upper case on purpose: the view must show the id in lower case.
  profile.id = "67E55044-10B1-426F-9247-BB680E5FE0C8";
  profile.displayName = "Li";
  // The picture and the error are left over from before; storing a session has to clear both.
  runtime.view.avatarDataUrl = "data:image/png;base64,AA==";
  runtime.view.errorCode = "AUTH_REFRESH_FAILED";
  runtime.session_stored(profile);
  EXPECT_EQ(runtime.view.authState, "signedIn");
  EXPECT_EQ(runtime.view.accountId, "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_FALSE(runtime.view.avatarDataUrl);
  EXPECT_FALSE(runtime.view.errorCode);
  EXPECT_EQ(runtime.identity_generation(), 0u) << "a stored session alone is no new identity";

  // Fills in what a commit has to settle. The provider stays for display, while the pending login,
  // the busy flag, the order and the payment state are dropped, and membership and usage start
  // loading. The payment generation is set to 4, not zero, so that an unwanted reset would show.
  runtime.view.loginProvider = "wechat";
  runtime.pending_wechat = WechatLoginSession{};
  runtime.login_busy = true;
  runtime.view.payment.state = "pending";
  runtime.current_order = Order{};
  runtime.payment_generation = 4;
  runtime.identity_committed();
  EXPECT_EQ(runtime.identity_generation(), 1u);
  EXPECT_EQ(runtime.view.loginState, "success");
  EXPECT_EQ(runtime.view.loginProvider, "wechat");
  EXPECT_EQ(runtime.view.membershipState, "loading");
  EXPECT_EQ(runtime.view.usageState, "loading");
  EXPECT_EQ(runtime.view.payment.state, "");
  EXPECT_FALSE(runtime.pending_wechat || runtime.login_busy || runtime.current_order);
  EXPECT_EQ(runtime.payment_generation, 4u) << "only closing the payment window moves it";

  // A cancel with nothing pending still moves the login generation and leaves the state.
  runtime.view.loginExpiresAt = rfc3339::parse("2025-03-01T12:15:00Z");
  runtime.cancel_login();
  EXPECT_EQ(runtime.login_generation, 1u);
  EXPECT_EQ(runtime.view.loginState, "success");
  EXPECT_FALSE(runtime.view.loginExpiresAt);
  // With a login pending, a cancel also drops that login and changes the state, besides moving the
  // generation.
  runtime.pending_apple = PendingAppleLogin{};
  runtime.cancel_login();
  EXPECT_EQ(runtime.login_generation, 2u);
  EXPECT_EQ(runtime.view.loginState, "cancelled");
  EXPECT_FALSE(runtime.pending_apple);

  // The login and payment counters go back to zero but the identity generation moves on from 1 to
  // 2. Had it been reset as well, work begun under an earlier identity could find its own number
  // again and take itself for current.
  runtime.cleared();
  EXPECT_EQ(runtime.identity_generation(), 2u);
  EXPECT_EQ(runtime.login_generation, 0u);
  EXPECT_EQ(runtime.payment_generation, 0u);
  EXPECT_EQ(json::write(to_json(runtime.view)), kSignedOutView);
}

TEST(Purchases, PricesQuotesAndTheCreationKey) {
  std::vector<Price> prices(2);
  prices[0].code = "PRO_MONTHLY";
  prices[1].code = "MAX_YEARLY";
  // Codes must match exactly, so another case, a trailing space or an empty code is not on offer.
  for (const auto& [code, offered] : std::initializer_list<std::pair<std::string_view, bool>>{
           {"MAX_YEARLY", true}, {"max_yearly", false}, {"MAX_YEARLY ", false}, {"", false}})
    EXPECT_EQ(price_on_offer(prices, code), offered) << code;
  EXPECT_FALSE(price_on_offer({}, "PRO_MONTHLY"));

  // A missing quote is a failure with its own code, not an empty result.
  EXPECT_EQ(testing::code_of([] { held_quote(std::nullopt); }), "UPGRADE_QUOTE_NOT_FOUND");
  UpgradeQuote quote;
  quote.quoteId.bytes = *uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8");
  const std::optional<UpgradeQuote> held = quote;
  // Compares addresses: held_quote returns a reference into the optional, so the optional must
  // outlive any use of it.
  EXPECT_EQ(&held_quote(held), &*held);
  // The UUID was parsed from upper case but is written in lower case, so the label does not depend
  // on how the id was spelled.
  EXPECT_EQ(creation_label(quote), "upgrade:67e55044-10b1-426f-9247-bb680e5fe0c8");

  AccountRuntime runtime;
  MutexLock hold(runtime.lock());
  const PendingCreateKey first = runtime.pending_create_key("PRO_MONTHLY");
  EXPECT_EQ(first.label, "PRO_MONTHLY");
  // The upper four bits of byte 6 hold the version, and the top two bits of byte 8 are binary 10
  // for the variant, which is 0x80 under the mask 0xC0.
  EXPECT_EQ(first.key.bytes[6] >> 4, 4) << "version 4";
  EXPECT_EQ(first.key.bytes[8] & 0xC0, 0x80) << "the RFC 4122 variant";
  // Held until the creation's outcome is known: the same key on every retry, whatever is asked.
  EXPECT_EQ(runtime.pending_create_key("PRO_MONTHLY").key, first.key);
  EXPECT_EQ(runtime.pending_create_key("MAX_YEARLY").label, "PRO_MONTHLY");
  // Dropping the pending creation is what allows a new label and a new key; until then a request
  // for MAX_YEARLY was given the key of PRO_MONTHLY.
  runtime.pending_create.reset();
  const PendingCreateKey next = runtime.pending_create_key("MAX_YEARLY");
  EXPECT_EQ(next.label, "MAX_YEARLY");
  EXPECT_NE(next.key, first.key);
  // The creation for MAX_YEARLY is still pending at this point, so clearing has something to drop
  // and its key cannot pass to the next account.
  runtime.cleared();
  EXPECT_FALSE(runtime.pending_create) << "a cleared account holds no creation";
}

}  // namespace
}  // namespace quorvel::account
