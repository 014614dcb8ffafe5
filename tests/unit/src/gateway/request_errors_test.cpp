/*
 * Checks how failed requests are reduced to short texts that can be shown or reported: the origin
 * of a URL, the code in an error body, the network code for a transport exception, and the account
 * code passed on to the page. The helpers throw a transport error, let http_error replace it, and
 * compare the new code and the length of the cause chain. The account tests hold their own copy of
 * the allow-list, so a change to the list in the program must be repeated here.
 */
#include "src/gateway/request_errors.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/failure.hpp"

namespace quorvel::gateway {
namespace {

TEST(PublicOrigin, IsTheSerializedOrigin) {
  struct Case {
    std::string_view url;
    std::string_view origin;
  };
  // Scheme, host and port are kept, the host in lower case, and a port is dropped when it is the
  // scheme's default: 443 for https, 80 for http. A URL that parses but has no such origin gives
  // "null", while text that does not parse gives "invalid"; callers can tell the two apart.
  const Case cases[] = {
      {"https://api.quorvel.example", "https://api.quorvel.example"},
      {"https://api.quorvel.example:443", "https://api.quorvel.example"},
      {"https://api.quorvel.example:8443", "https://api.quorvel.example:8443"},
      {"https://API.Quorvel.example/v1/x?q=1#f", "https://api.quorvel.example"},
      {"http://127.0.0.1:80/", "http://127.0.0.1"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"mailto:someone@example.com", "null"},
      {"not a url", "invalid"},
      {"", "invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(public_origin(c.url), c.origin) << c.url;
}

TEST(ErrorBodyCode, OnlyAStringAtErrorCode) {
  // The code counts only as a string at error, then code. A code at the top level, a number, a
  // bare string under error, a body that is not JSON and an empty body give an empty result
  // without throwing, so a proxy's HTML page is harmless here.
  EXPECT_EQ(error_body_code(R"({"error":{"code":"AI_RATE_LIMITED"}})"), "AI_RATE_LIMITED");
  EXPECT_EQ(error_body_code(R"({"code":"AI_RATE_LIMITED"})"), std::nullopt);
  EXPECT_EQ(error_body_code(R"({"error":{"code":42}})"), std::nullopt);
  EXPECT_EQ(error_body_code(R"({"error":"AI_RATE_LIMITED"})"), std::nullopt);
  EXPECT_EQ(error_body_code("<html>busy</html>"), std::nullopt);
  EXPECT_EQ(error_body_code(""), std::nullopt);
}

// The pointer must not be null, since rethrowing a null exception_ptr is undefined. The function
// needs no return after the try block because the rethrow never comes back; an exception not
// derived from std::exception would pass through to the caller.
std::size_t chain_size(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) { return failure_chain(e).size(); }
}

std::string http_error_of(const std::exception_ptr& transport) {
  try {
    // Two nested blocks are needed: http_error has to run while the transport error is being
    // handled, since it takes no argument and works on the current exception, and what it throws
    // can be caught only by a block outside that handler.
    try {
      std::rethrow_exception(transport);
    } catch (...) { http_error(); }
  } catch (const Failure& f) {
    // The new failure wraps the old one, so the chain grows by exactly one link. A chain of the
    // same length would mean that the original cause was lost.
    EXPECT_EQ(failure_chain(f).size(), chain_size(transport) + 1) << "the cause stays attached";
    return f.code();
  }
  // Reached only if http_error returns without throwing. No test expects "none", so that would
  // show up as a mismatch.
  return "none";
}

TEST(HttpError, TimeoutAnywhereInTheChainIsNetworkTimeout) {
  // Builds a connect failure whose cause is a timeout. The outer code alone would lead to
  // NETWORK_REQUEST_FAILED, so the case passes only if the whole chain is searched.
  const auto nested_timeout = [] {
    try {
      try {
        throw Failure("NET_TIMEOUT", "connect");
      } catch (...) { rethrow_as("NET_CONNECT_FAILED"); }
    } catch (...) { return std::current_exception(); }
    // Not reached as long as rethrow_as throws; it gives the lambda a return value on the path
    // that leaves the try block normally.
    return std::exception_ptr{};
  }();
  EXPECT_EQ(http_error_of(std::make_exception_ptr(Failure("NET_TIMEOUT"))), "NETWORK_TIMEOUT");
  EXPECT_EQ(http_error_of(nested_timeout), "NETWORK_TIMEOUT");
  EXPECT_EQ(http_error_of(std::make_exception_ptr(Failure("NET_TLS_FAILED"))), "NETWORK_REQUEST_FAILED");
  EXPECT_EQ(http_error_of(std::make_exception_ptr(Failure("NET_IO_FAILED"))), "NETWORK_REQUEST_FAILED");
  // An exception that is not a Failure has no code to look at and still gets the general network
  // code.
  EXPECT_EQ(http_error_of(std::make_exception_ptr(std::runtime_error("other"))), "NETWORK_REQUEST_FAILED");
}

// The codes the page knows: each passes unchanged, in exactly this spelling.
constexpr std::string_view kAllowList[] = {"ACCOUNT_DISABLED",
                                           "ACCOUNT_INVALID_REQUEST",
                                           "ACCOUNT_LINK_CONFLICT",
                                           "ACCOUNT_RATE_LIMITED",
                                           "ACCOUNT_REFRESH_INVALID",
                                           "ACCOUNT_REFRESH_REUSED",
                                           "ACCOUNT_SERVICE_UNAVAILABLE",
                                           "ACCOUNT_SESSION_EXPIRED",
                                           "ACCOUNT_SESSION_REVOKED",
                                           "ACCOUNT_UNAUTHORIZED",
                                           "APPLE_IDENTITY_TOKEN_INVALID",
                                           "APPLE_LOGIN_CANCELLED",
                                           "APPLE_LOGIN_DISABLED",
                                           "APPLE_LOGIN_EXPIRED",
                                           "APPLE_LOGIN_FAILED",
                                           "APPLE_LOGIN_INVALID_CALLBACK",
                                           "APPLE_LOGIN_NOT_CONFIGURED",
                                           "APPLE_PROVIDER_ERROR",
                                           "APPLE_STATE_INVALID",
                                           "WECHAT_LOGIN_EXPIRED",
                                           "WECHAT_LOGIN_FAILED",
                                           "WECHAT_LOGIN_NOT_CONFIGURED",
                                           "WECHAT_PROVIDER_ERROR",
                                           "WECHAT_STATE_INVALID",
                                           "EXCHANGE_CODE_EXPIRED",
                                           "EXCHANGE_CODE_INVALID",
                                           "EXCHANGE_CODE_USED",
                                           "BASIC_NOT_PURCHASABLE",
                                           "PRICE_NOT_ACTIVE",
                                           "PRICE_NOT_FOUND",
                                           "PURCHASE_NOT_AVAILABLE",
                                           "ORDER_ALREADY_PAID",
                                           "ORDER_CLOSED",
                                           "ORDER_NOT_FOUND",
                                           "ORDER_NOT_OWNED",
                                           "PENDING_ORDER_EXISTS",
                                           "PAYMENT_MEMBERSHIP_RECONCILIATION_REQUIRED",
                                           "PAYMENT_NOT_CONFIGURED",
                                           "PAYMENT_PROVIDER_STATE_UNKNOWN",
                                           "PAYMENT_PROVIDER_TIMEOUT",
                                           "PAYMENT_PROVIDER_UNAVAILABLE",
                                           "PAID_PLAN_CHANGE_NOT_SUPPORTED",
                                           "UPGRADE_NOT_ELIGIBLE",
                                           "UPGRADE_NOT_ENABLED",
                                           "UPGRADE_QUOTE_EXPIRED",
                                           "UPGRADE_QUOTE_STALE",
                                           "UPGRADE_QUOTE_USED"};

// The codes the account produces itself never come from the service, nor do near spellings.
constexpr std::string_view kRefused[] = {"ACCOUNT_REQUIRED",
                                         "ACCOUNT_RESTORE_REQUIRED",
                                         "ACCOUNT_INVALID_RESPONSE",
                                         "BILLING_DISABLED",
                                         "AUTH_EXPIRED",
                                         "AUTH_REFRESH_FAILED",
                                         "APPLE_LOGIN_UNAVAILABLE",
                                         "LOGIN_CANCELLED",
                                         "ACCOUNT_KEYCHAIN_UNAVAILABLE",
                                         "ACCOUNT_KEYCHAIN_DELETE_FAILED",
                                         "INTERNAL",
                                         "",
                                         "account_disabled",
                                         "Account_Disabled",
                                         "ACCOUNT_DISABLED ",
                                         " ACCOUNT_DISABLED",
                                         "ACCOUNT_DISABLE",
                                         "ACCOUNT_DISABLEDX",
                                         "UPGRADE_QUOTE_USED\n",
                                         std::string_view("ORDER_CLOSED\0", 13)};

// The refused list holds near misses: other letter case, spaces around the code, a missing or
// added letter, a trailing newline. Its last entry gives the length 13 explicitly, because
// ORDER_CLOSED has 12 characters and a view built from the literal alone would stop at the NUL and
// become the allowed code.
TEST(AccountCodes, ExactlyTheFortySevenListedCodesPass) {
  // Ties the number in the test's name to the table, so adding or removing a code fails at compile
  // time until both are updated.
  static_assert(std::size(kAllowList) == 47);
  for (const auto code : kAllowList) EXPECT_EQ(account::safe_account_code(code, "FALLBACK"), code);
  // This compares order as well as content: a code that the program allows but this table lacks
  // fails here, and so does the same set in another order.
  EXPECT_TRUE(std::ranges::equal(account::account_codes(), kAllowList));
  for (const auto code : kRefused) EXPECT_EQ(account::safe_account_code(code, "FALLBACK"), "FALLBACK") << code;
}

TEST(AccountCodes, OnlyAllowListedCodesPass) {
  EXPECT_EQ(account::safe_account_code("ACCOUNT_SESSION_REVOKED", "F"), "ACCOUNT_SESSION_REVOKED");
  EXPECT_EQ(account::safe_account_code("UPGRADE_QUOTE_USED", "F"), "UPGRADE_QUOTE_USED");
  EXPECT_EQ(account::safe_account_code("account_session_revoked", "F"), "F");
  // An allowed code followed by detail is refused as a whole; the code is not cut out of the text.
  EXPECT_EQ(account::safe_account_code("ACCOUNT_SESSION_REVOKED: detail", "F"), "F");
  EXPECT_EQ(account::safe_account_code(std::nullopt, "F"), "F");
  // The status stays 500 for both replies and only the body changes, so the different results come
  // from the code in the body. A code outside the list becomes ACCOUNT_SERVICE_UNAVAILABLE.
  net::Response reply{500, {}, R"({"error":{"code":"ACCOUNT_DISABLED"}})"};
  EXPECT_EQ(account::decode_account_error(reply), "ACCOUNT_DISABLED");
  reply.body = R"({"error":{"code":"SOMETHING_ELSE"}})";
  EXPECT_EQ(account::decode_account_error(reply), "ACCOUNT_SERVICE_UNAVAILABLE");
}

}  // namespace
}  // namespace quorvel::gateway
