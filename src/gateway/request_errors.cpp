/*
 * Reduces failures to short codes that callers can compare and show. A transport exception is
 * classified by the codes in its chain, and a service reply by the string at one fixed place in
 * its JSON body. Account replies pass through a further filter, which replaces a code outside the
 * table with a fallback. Nothing here keeps state between calls.
 */
#include "src/gateway/request_errors.hpp"

#include <array>

#include "base/failure.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "src/net/url.hpp"

namespace quorvel::gateway {
namespace {

// The size is written out and must follow the list. With too many entries the code does not
// compile; with too few, the rest would be empty strings, and an empty code from the service would
// then pass as known.
constexpr std::array<std::string_view, 47> kAccountCodes = {"ACCOUNT_DISABLED",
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

}  // namespace

// The whole chain is searched because a timeout may lie beneath more general failures; one match
// anywhere decides the result.
std::string network_code(const std::exception& transport_failure) {
  for (const auto& code : failure_codes(transport_failure))
    if (code == net::kTimeout) return "NETWORK_TIMEOUT";
  return "NETWORK_REQUEST_FAILED";
}

// The bare `throw` picks up the exception being handled, so this must run inside a catch block;
// with none active the program terminates. The new code wraps the old exception, which is how
// failure_codes() can still find the cause later.
void http_error() {
  try {
    throw;
  } catch (const std::exception& failure) { rethrow_as(network_code(failure)); }
}

// Gives nothing for a body that is not JSON, lacks the path or holds something other than a string
// there: {"error":{"code":"ORDER_CLOSED"}} gives ORDER_CLOSED, {"error":{"code":42}} gives
// nothing.
std::optional<std::string> error_body_code(std::string_view body) {
  json::Value value;
  try {
    value = json::parse(body);
  } catch (const Failure&) { return std::nullopt; }
  const json::Value::json_pointer pointer("/error/code");
  // Tested first because at() throws on a path that does not exist.
  if (!value.contains(pointer)) return std::nullopt;
  const json::Value& code = value.at(pointer);
  if (!code.is_string()) return std::nullopt;
  return code.get<std::string>();
}

// Only scheme, host and port are copied into the result, so path, query and user information do
// not reach the diagnostics.
std::string public_origin(std::string_view url) {
  const auto parsed = parse_url(url);
  if (!parsed) return "invalid";
  // Only the special schemes other than "file" have a tuple origin.
  if (!parsed->special() || parsed->scheme == "file" || !parsed->host) return "null";
  std::string origin = parsed->scheme + "://" + *parsed->host;
  // A port such as 8443 is appended only when the parsed URL carries one.
  if (parsed->port) origin += ":" + std::to_string(*parsed->port);
  return origin;
}

namespace account {

std::span<const std::string_view> account_codes() { return kAccountCodes; }

// The comparison is exact, including case, so "order_closed" gives the fallback, as does a missing
// code. The fallback itself is not checked against the table. The result is a copy and does not
// depend on the caller's view.
std::string safe_account_code(std::optional<std::string_view> code, std::string_view fallback) {
  if (code)
    for (const auto known : kAccountCodes)
      if (*code == known) return std::string(known);
  return std::string(fallback);
}

// The status plays no part; only the body counts. An HTML error page is not JSON and so gives
// ACCOUNT_SERVICE_UNAVAILABLE.
std::string decode_account_error(const net::Response& reply) {
  // Kept in a local because the view passed on below points into this string.
  const auto code = error_body_code(reply.body);
  return safe_account_code(code ? std::optional<std::string_view>(*code) : std::nullopt, "ACCOUNT_SERVICE_UNAVAILABLE");
}

}  // namespace account
}  // namespace quorvel::gateway
