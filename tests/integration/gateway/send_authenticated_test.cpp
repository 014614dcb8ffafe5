/*
 * Checks how the gateway client sends a request with device or account tokens, using a fake
 * service that counts requests and can be scripted to refuse, stall or reset. A request goes out
 * with the tokens its mode calls for; on a 401 the client may renew them and send once more, and a
 * second refusal ends in AUTH_EXPIRED. Other refusals are turned into codes that depend on the
 * mode, the path and the status. Replies are scripted before the call that should meet them, and
 * the service's records then show what was sent.
 */
#include "src/runtime/runtime.hpp"
#include "src/runtime/task.hpp"

#include "tests/support/gateway_fixture.hpp"
#include "tests/support/kit_test_support.hpp"

namespace quorvel::testing {
namespace {

using fakes::Reply;

// Scripted once, it refuses only the first attempt; scripted twice, it refuses the renewed token
// as well.
const Reply kUnauthorized = Reply::json(401, R"({"error":{"code":"AUTH_INVALID"}})");

TEST_F(GatewayTest, TwoUnauthorizedRepliesGiveAuthExpiredAfterExactlyOneRenewal) {
  sign_in();
  // Counts taken after signing in, so the checks below see only the renewals this request causes.
  const std::size_t device_refreshes = service.count("POST", "/v1/device/refresh");
  const std::size_t account_refreshes = service.count("POST", "/v1/auth/refresh");
  service.script("GET", "/v1/models", kUnauthorized, 2);

  EXPECT_EQ(code_of(client.send_authenticated(RequestAuth::DeviceWithAccount, true, request_to("/v1/models"))),
            "AUTH_EXPIRED");

  const auto sent = recorded("/v1/models");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].header("authorization"), sent[1].header("authorization"));
  EXPECT_NE(sent[0].header("x-murmelin-account-token"), sent[1].header("x-murmelin-account-token"));
  // One renewal of each kind, although two replies were refused: the second refusal forgets the
  // tokens without renewing again. The device keeps its single registration.
  EXPECT_EQ(service.count("POST", "/v1/device/refresh"), device_refreshes + 1);
  EXPECT_EQ(service.count("POST", "/v1/auth/refresh"), account_refreshes + 1);
  EXPECT_EQ(service.registrations(), 1u);
  // The refused account token was the current one: the user is signed out and its refresh token deleted.
  EXPECT_EQ(account::view_of(client).authState, "signedOut");
  EXPECT_FALSE(keychain_item("account-refresh-v1"));
  EXPECT_EQ(run(client.account_access_token()), std::nullopt);
  // The refused device token is not given out again.
  EXPECT_NE(run(client.refresh_device(std::nullopt)), sent[1].header("authorization")->substr(7));
}

TEST_F(GatewayTest, UnauthorizedWithoutRetryFailsAtOnceAndForgetsTheToken) {
  // The first token comes from a registration, which is why the refresh count is still 0 after the
  // refusal below.
  const std::string token = run(client.refresh_device(std::nullopt));
  service.script("GET", "/v1/models", kUnauthorized);
  EXPECT_EQ(code_of(client.send_authenticated(RequestAuth::Device, false, request_to("/v1/models"))), "AUTH_EXPIRED");
  EXPECT_EQ(service.count("GET", "/v1/models"), 1u);
  EXPECT_EQ(service.count("POST", "/v1/device/refresh"), 0u);

  // Had the refused token been kept, this call could return it again. A new token and one refresh
  // show that it was dropped while the registration stayed usable.
  EXPECT_NE(run(client.refresh_device(std::nullopt)), token);
  EXPECT_EQ(service.count("POST", "/v1/device/refresh"), 1u);
}

TEST_F(GatewayTest, FailedRenewalAfterUnauthorizedEndsWithTheRenewalCode) {
  run(client.refresh_device(std::nullopt));
  // Remembered to show that a failed renewal leaves the stored registration as it was, so a later
  // attempt can still use it.
  const auto stored = keychain_item("device-registration-v1");
  service.script("GET", "/v1/models", kUnauthorized);
  service.script("POST", "/v1/device/refresh", Reply::json(500, "{}"));
  EXPECT_EQ(code_of(client.send_authenticated(RequestAuth::Device, true, request_to("/v1/models"))),
            "AUTH_REFRESH_FAILED");
  // There was no second attempt, because the failed renewal gave no new token to send.
  EXPECT_EQ(service.count("GET", "/v1/models"), 1u);
  EXPECT_EQ(keychain_item("device-registration-v1"), stored);
}

TEST_F(GatewayTest, TenConcurrentRequestsCauseOneRegistration) {
  // Four workers let the requests overlap. None starts with a token, so all ten need one at about
  // the same time; a single registration must serve them all, and each request carries the same
  // bearer.
  runtime::Runtime runtime(runtime::RuntimeLimits{4, {}});
  std::vector<runtime::Task<net::Response>> replies;
  for (int i = 0; i < 10; ++i)
    replies.push_back(
        runtime.spawn(fakes::as_task(client.send_authenticated(RequestAuth::Device, true, request_to("/v1/models")))));
  for (auto& reply : replies) EXPECT_EQ(reply.join_blocking().status, 200u);

  EXPECT_EQ(service.registrations(), 1u);
  const auto sent = recorded("/v1/models");
  ASSERT_EQ(sent.size(), 10u);
  for (const auto& request : sent) EXPECT_EQ(request.header("authorization"), sent[0].header("authorization"));
}

TEST_F(GatewayTest, RenewalThatCannotStartInTimeIsNetworkTimeout) {
  GatewayConfig config = patient_config(service.origin());
  config.timings.renewal_wait = 200ms;  // short: the renewal it waits for is held on purpose
  GatewayClient patient(config, cache, GatewayClient::load_credentials(*cache), new_account_runtime());
  Reply held = Reply::json(200, "");
  held.held = true;
  held.action = Reply::Action::Reset;  // once released, the held registration fails
  service.script("POST", "/v1/device/register", held);
  runtime::Runtime runtime(runtime::RuntimeLimits{2, {}});
  auto holder =
      runtime.spawn(fakes::as_task(patient.refresh_device(std::nullopt)));  // holds the renewal until released
  // The waiter may start only once the registration has reached the service. Before that it could
  // become the one that renews, and the two roles would be swapped.
  ASSERT_TRUE(runtime::testing::eventually([&] { return service.count("POST", "/v1/device/register") == 1; }));
  auto waiter = runtime.spawn(fakes::as_task(patient.refresh_device(std::nullopt)));
  // Turns the end of a task into a string: the code of its failure, or OK if it returned a value.
  const auto code = [](auto& task) {
    try {
      task.join_blocking();
    } catch (const Failure& f) { return f.code(); }
    return std::string("OK");
  };
  // Joined before the held reply is released, so the waiter has to run into its own 200 ms limit
  // instead of getting its turn.
  EXPECT_EQ(code(waiter), "NETWORK_TIMEOUT");
  service.release_held();
  EXPECT_EQ(code(holder), "NETWORK_REQUEST_FAILED");
  EXPECT_EQ(service.count("POST", "/v1/device/register"), 1u) << "the waiter gave up without registering";
}

TEST_F(GatewayTest, AccountModeWhileSignedOutSendsNothing) {
  EXPECT_EQ(code_of(client.send_authenticated(RequestAuth::Account, true, request_to("/v1/account/me"))),
            "ACCOUNT_REQUIRED");
  // Looks at all requests and not just this path: not even a device registration was made on the
  // way.
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(GatewayTest, ModesChooseTheBearerAndTheAccountHeader) {
  // Sent before signing in, when this mode has no account token to add: the request still goes out
  // with the device token, just without the account header.
  run(client.send_authenticated(RequestAuth::DeviceWithAccount, true, request_to("/v1/mode/unsigned", "POST")));
  auto sent = recorded("/v1/mode/unsigned");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].header("authorization")->starts_with("Bearer device-access-"));
  EXPECT_FALSE(sent[0].header("x-murmelin-account-token"));

  sign_in();
  struct Case {
    RequestAuth mode;
    std::string_view bearer_prefix;
    bool account_header;
  };
  const Case cases[] = {{RequestAuth::Device, "Bearer device-access-", false},
                        {RequestAuth::Account, "Bearer account-access-", false},
                        {RequestAuth::DeviceWithAccount, "Bearer device-access-", true},
                        {RequestAuth::ManagedText, "Bearer device-access-", true}};
  for (const auto& c : cases) {
    // Builds a separate path from the number of each mode, so recorded() returns only the request
    // of this case.
    const std::string path = "/v1/mode/" + std::to_string(static_cast<int>(c.mode));
    run(client.send_authenticated(c.mode, true, request_to(path, "POST")));
    const auto request = recorded(path).at(0);
    EXPECT_TRUE(request.header("authorization")->starts_with(c.bearer_prefix)) << path;
    const auto account = request.header("x-murmelin-account-token");
    EXPECT_EQ(account.has_value(), c.account_header) << path;
    if (account) EXPECT_TRUE(account->starts_with("account-access-")) << path;
  }
}

TEST_F(GatewayTest, RefusedRepliesAreMappedByMode) {
  sign_in();
  struct Case {
    RequestAuth mode;
    std::string path;
    unsigned status;
    std::string body;
    std::string_view code;
  };
  // The mode and path decide whether the service's own code is passed on: ACCOUNT_DISABLED
  // survives on the profile path but becomes UPSTREAM_FAILED on the model path. A missing or
  // unlisted code gives ACCOUNT_SERVICE_UNAVAILABLE. For managed text the status comes first, and
  // the body only separates a used-up quota from a rate limit at 429.
  const Case cases[] = {
      {RequestAuth::Device, "/v1/models", 500, R"({"error":{"code":"ACCOUNT_DISABLED"}})", "UPSTREAM_FAILED"},
      {RequestAuth::Device, "/v1/auth/profile", 500, R"({"error":{"code":"ACCOUNT_DISABLED"}})", "ACCOUNT_DISABLED"},
      {RequestAuth::Device, "/v1/auth/profile", 500, "", "ACCOUNT_SERVICE_UNAVAILABLE"},
      {RequestAuth::Account, "/v1/orders/1", 404, R"({"error":{"code":"ORDER_NOT_FOUND"}})", "ORDER_NOT_FOUND"},
      {RequestAuth::Account, "/v1/orders/2", 400, R"({"error":{"code":"NOT_LISTED"}})", "ACCOUNT_SERVICE_UNAVAILABLE"},
      {RequestAuth::DeviceWithAccount, "/v1/asr/transcribe", 500, R"({"error":{"code":"ACCOUNT_DISABLED"}})",
       "UPSTREAM_FAILED"},
      {RequestAuth::ManagedText, "/v1/text/process", 403, "", "AI_ACCESS_DENIED"},
      {RequestAuth::ManagedText, "/v1/text/process", 429, R"({"error":{"code":"MANAGED_TEXT_QUOTA_EXHAUSTED"}})",
       "AI_QUOTA_EXHAUSTED"},
      {RequestAuth::ManagedText, "/v1/text/process", 429, R"({"error":{"code":"OTHER"}})", "AI_RATE_LIMITED"},
      {RequestAuth::ManagedText, "/v1/text/process", 429, "<html>slow down</html>", "AI_RATE_LIMITED"},
      {RequestAuth::ManagedText, "/v1/text/process", 500, R"({"error":{"code":"AI_ACCESS_DENIED"}})",
       "AI_REQUEST_FAILED"},
  };
  for (const auto& c : cases) {
    // Several cases share a path. Each reply is used up by its own request, so the cases do not
    // disturb one another.
    service.script("POST", c.path, Reply::json(c.status, c.body));
    EXPECT_EQ(code_of(client.send_authenticated(c.mode, true, request_to(c.path, "POST"))), c.code)
        << c.path << " " << c.status << " " << c.body;
  }
}

TEST_F(GatewayTest, RequestIdWithALineFeedFailsBeforeSending) {
  auto build = [this] {
    // request_to returns a function that builds the request, hence the second pair of parentheses.
    // The line feed set below would end the header line early, so the request counts as invalid.
    net::Request request = request_to("/v1/text/process", "POST")();
    request.set_header("x-murmelin-request-id", "0b8a3c1e-1d2f-4f55-9b6e-\n7d4c1a2b3c4d");
    return request;
  };
  EXPECT_EQ(code_of(client.send_authenticated(RequestAuth::ManagedText, true, build)), "NET_REQUEST_INVALID");
  EXPECT_EQ(service.count("POST", "/v1/text/process"), 0u);
}

TEST_F(GatewayTest, TransportFailuresBecomeNetworkCodes) {
  // Gets a token first, so that the requests below need no registration and meet the scripted
  // replies directly.
  run(client.refresh_device(std::nullopt));
  service.script("GET", "/v1/models", Reply::stall());
  EXPECT_EQ(code_of(client.send_authenticated(RequestAuth::Device, true, impatient_request_to("/v1/models"))),
            "NETWORK_TIMEOUT");
  service.script("GET", "/v1/models", Reply::reset());
  EXPECT_EQ(code_of(client.send_authenticated(RequestAuth::Device, true, request_to("/v1/models"))),
            "NETWORK_REQUEST_FAILED");

  // The origin is read while the service still runs; the new client is then pointed at an address
  // where nothing answers.
  const std::string origin = service.origin();
  service.stop();
  GatewayClient closed = make_client(origin);
  const auto chain = chain_of(closed.send_authenticated(RequestAuth::Device, true, request_to("/v1/models")));
  ASSERT_FALSE(chain.empty());
  // The chain runs from the outer code to its cause: callers see the general network code in
  // front, and the transport's exact reason stands at the back.
  EXPECT_EQ(chain.front(), "NETWORK_REQUEST_FAILED");
  EXPECT_EQ(chain.back(), "NET_CONNECT_FAILED");
}

TEST_F(GatewayTest, PlainOriginThatIsNotLoopbackIsRefusedBeforeSending) {
  GatewayClient remote = make_client("http://192.0.2.1:9");
  const auto chain = chain_of(remote.send_authenticated(RequestAuth::Device, true, request_to("/v1/models")));
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(chain.front(), "NETWORK_REQUEST_FAILED");
  // The cause differs from a failed connection, which shows that the origin itself was refused and
  // no connection was tried.
  EXPECT_EQ(chain.back(), "NET_PLAIN_NOT_LOOPBACK");
}

TEST_F(GatewayTest, TlsOriginMustVerify) {
  const fakes::TestCa ca = fakes::TestCa::create();
  fakes::FakeService secure(fakes::FakeServiceOptions{ca.issue({"127.0.0.1"})});
  // This client is given the test authority's certificate; the one further down is not. Nothing
  // else differs, so the outcome depends on certificate verification.
  GatewayClient trusting = make_client(secure.origin(), {ca.certificate_pem()});
  // Builds its URL from the second service's origin, since the request must go to the TLS service.
  // The URL is copied into the lambda, which can therefore build the request more than once.
  auto build = [url = secure.origin() + "/v1/models"] {
    net::Request request;
    request.url = url;
    return request;
  };
  EXPECT_EQ(run(trusting.send_authenticated(RequestAuth::Device, true, build)).status, 200u);

  GatewayClient untrusting = make_client(secure.origin());
  // Asking for a token is enough here: registering the device already needs a connection, and that
  // fails at the TLS handshake.
  const auto chain = chain_of(untrusting.refresh_device(std::nullopt));
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(chain.front(), "NETWORK_REQUEST_FAILED");
  EXPECT_EQ(chain.back(), "NET_TLS_FAILED");
}

}  // namespace
}  // namespace quorvel::testing
