#include "src/gateway/request_errors.hpp"

#include <gtest/gtest.h>

#include "base/failure.hpp"

namespace quorvel::gateway {
namespace {

TEST(PublicOrigin, IsTheSerializedOrigin) {
  struct Case {
    std::string_view url;
    std::string_view origin;
  };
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
  EXPECT_EQ(error_body_code(R"({"error":{"code":"AI_RATE_LIMITED"}})"), "AI_RATE_LIMITED");
  EXPECT_EQ(error_body_code(R"({"code":"AI_RATE_LIMITED"})"), std::nullopt);
  EXPECT_EQ(error_body_code(R"({"error":{"code":42}})"), std::nullopt);
  EXPECT_EQ(error_body_code(R"({"error":"AI_RATE_LIMITED"})"), std::nullopt);
  EXPECT_EQ(error_body_code("<html>busy</html>"), std::nullopt);
  EXPECT_EQ(error_body_code(""), std::nullopt);
}

std::size_t chain_size(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) { return failure_chain(e).size(); }
}

std::string http_error_of(const std::exception_ptr& transport) {
  try {
    try {
      std::rethrow_exception(transport);
    } catch (...) { http_error(); }
  } catch (const Failure& f) {
    EXPECT_EQ(failure_chain(f).size(), chain_size(transport) + 1) << "the cause stays attached";
    return f.code();
  }
  return "none";
}

TEST(HttpError, TimeoutAnywhereInTheChainIsNetworkTimeout) {
  const auto nested_timeout = [] {
    try {
      try {
        throw Failure("NET_TIMEOUT", "connect");
      } catch (...) { rethrow_as("NET_CONNECT_FAILED"); }
    } catch (...) { return std::current_exception(); }
    return std::exception_ptr{};
  }();
  EXPECT_EQ(http_error_of(std::make_exception_ptr(Failure("NET_TIMEOUT"))), "NETWORK_TIMEOUT");
  EXPECT_EQ(http_error_of(nested_timeout), "NETWORK_TIMEOUT");
  EXPECT_EQ(http_error_of(std::make_exception_ptr(Failure("NET_TLS_FAILED"))), "NETWORK_REQUEST_FAILED");
  EXPECT_EQ(http_error_of(std::make_exception_ptr(Failure("NET_IO_FAILED"))), "NETWORK_REQUEST_FAILED");
  EXPECT_EQ(http_error_of(std::make_exception_ptr(std::runtime_error("other"))), "NETWORK_REQUEST_FAILED");
}

TEST(AccountCodes, OnlyAllowListedCodesPass) {
  EXPECT_EQ(account::safe_account_code("ACCOUNT_SESSION_REVOKED", "F"), "ACCOUNT_SESSION_REVOKED");
  EXPECT_EQ(account::safe_account_code("UPGRADE_QUOTE_USED", "F"), "UPGRADE_QUOTE_USED");
  EXPECT_EQ(account::safe_account_code("account_session_revoked", "F"), "F");
  EXPECT_EQ(account::safe_account_code("ACCOUNT_SESSION_REVOKED: detail", "F"), "F");
  EXPECT_EQ(account::safe_account_code(std::nullopt, "F"), "F");
  net::Response reply{500, {}, R"({"error":{"code":"ACCOUNT_DISABLED"}})"};
  EXPECT_EQ(account::decode_account_error(reply), "ACCOUNT_DISABLED");
  reply.body = R"({"error":{"code":"SOMETHING_ELSE"}})";
  EXPECT_EQ(account::decode_account_error(reply), "ACCOUNT_SERVICE_UNAVAILABLE");
}

}  // namespace
}  // namespace quorvel::gateway
