/*
 * Sends a request for the signed-in account: the URL and JSON body are prepared once, then a
 * builder handed to the client makes a fresh request for each attempt, once it has checked that
 * the account is unchanged.
 */
#include "src/account/requests.hpp"

#include "src/account/runtime.hpp"

namespace quorvel::account {

boost::asio::awaitable<net::Response> account_request(const GatewayClient& client, AccountRequest request) {
  const std::string url = client.endpoint(request.path);
  const std::optional<std::string> body = request.body ? std::optional(json::write(*request.body)) : std::nullopt;
  // Called for each attempt, right before it is sent.
  auto build = [&client, &request, &url, &body] {
    if (request.generation) {
      AccountRuntime& runtime = runtime_of(client);
      MutexLock hold(runtime.lock());
      if (runtime.identity_generation() != *request.generation)
        throw Failure("AUTH_EXPIRED", "the account changed since the request began");
    }
    net::Request attempt;
    attempt.method = request.method;
    attempt.url = url;
    if (body) attempt.json(*body);
    if (request.idempotency_key)
      attempt.set_header("X-Murmelin-Idempotency-Key", request.idempotency_key->text(), true);
    return attempt;
  };
  // Awaited here, because build refers to request, url and body in this coroutine's frame, which
  // must outlive the send.
  co_return co_await client.send_authenticated(request.auth, request.may_retry, build);
}

}  // namespace quorvel::account
