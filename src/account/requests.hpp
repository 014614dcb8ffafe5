// The one procedure of the requests made on behalf of the signed-in account (profile, membership
// and usage, quotes, orders), on the service client's authenticated send: the account access token
// as the bearer and no device token (the WeChat sign-in's requests: the device token instead), at
// most two attempts, one token refresh after a first 401 where the request may be repeated, then
// "AUTH_EXPIRED" (the account cleared when the refused token is still the current one); the
// identity generation the caller noted compared under the account lock before each attempt
// ("AUTH_EXPIRED", nothing sent); other failure statuses as decode_account gives them; transport
// failures "NETWORK_TIMEOUT" or "NETWORK_REQUEST_FAILED". Runs on any executor; holds the account
// lock only for the comparison. Failures throw quorvel::Failure with the code alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/failure.hpp"
#include "base/json.hpp"
#include "src/account/records.hpp"
#include "src/gateway/gateway_client.hpp"
#include "src/gateway/request_errors.hpp"
#include "src/net/http.hpp"

namespace quorvel::account {

struct AccountRequest {
  std::string method = "GET";
  std::string path;  // under the service origin
  std::optional<json::Ordered> body;
  // The identity generation the caller noted when it started; none: not compared.
  std::optional<std::uint64_t> generation;
  // Sent as X-Murmelin-Idempotency-Key (kept out of logs).
  std::optional<Uuid> idempotency_key;
  bool may_retry = true;
  RequestAuth auth = RequestAuth::Account;
};

// The 2xx reply of the request.
boost::asio::awaitable<net::Response> account_request(const GatewayClient& client, AccountRequest request);

// The service client's wall clock now, as records stamp it.
inline Instant now_of(const GatewayClient& client) { return Instant::from(client.config().now()); }

// The record a 2xx body holds (records.hpp, or the profile and token replies of the gateway).
template <class T>
T read_body(std::string_view body) {
  return read_record<T>(body);
}
template <>
inline AccountProfile read_body<AccountProfile>(std::string_view body) {
  return decode_account_profile(body);
}
template <>
inline AccountTokenResponse read_body<AccountTokenResponse>(std::string_view body) {
  return decode_account_token_response(body);
}
template <>
inline json::Value read_body<json::Value>(std::string_view body) {
  return json::parse(body);
}

// A reply of an account endpoint: for 2xx the body as T, else "ACCOUNT_INVALID_RESPONSE"; for any
// other status the allow-listed code at "/error/code" of the body, else "ACCOUNT_SERVICE_UNAVAILABLE".
template <class T>
T decode_account(const net::Response& reply) {
  if (!reply.ok()) throw Failure(gateway::account::decode_account_error(reply));
  try {
    return read_body<T>(reply.body);
  } catch (const std::exception&) { throw Failure("ACCOUNT_INVALID_RESPONSE"); }
}

template <class T>
boost::asio::awaitable<T> account_json(const GatewayClient& client, AccountRequest request) {
  const net::Response reply = co_await account_request(client, std::move(request));
  co_return decode_account<T>(reply);
}

// A public record of the service (the catalogue): GET with no token, the reply read as decode_account
// reads it.
template <class T>
boost::asio::awaitable<T> public_json(const GatewayClient& client, std::string_view path) {
  net::Request request;
  request.url = client.endpoint(path);
  co_return decode_account<T>(co_await client.send(std::move(request)));
}

}  // namespace quorvel::account
