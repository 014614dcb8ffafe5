/*
 * Drives a gateway client against the fake service and checks how it obtains, reuses, renews and
 * loses its tokens. Device credentials live in the keychain and yield a device access token by
 * registration or refresh; signing in adds an account token with its own stored refresh token.
 * Passing no token to refresh_device accepts a cached one, while passing the current token forces
 * a renewal. A test usually scripts the next reply for a path, makes the call, then compares the
 * failure code with what the keychain and the client still hold. Requests without a script get the
 * service's normal answer.
 */
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <sstream>

#include "base/log.hpp"
#include "tests/support/gateway_fixture.hpp"

namespace quorvel::testing {
namespace {

using fakes::Reply;

// The item exists before this test has sent a request: installation id and secret are made
// locally, and the refresh token joins them only after registration.
TEST_F(GatewayTest, CredentialsAreMadeOnceAndKeptInTheKeychain) {
  const auto stored = keychain_item("device-registration-v1");
  ASSERT_TRUE(stored);
  const auto credentials = json::from_text<DeviceCredentials>(*stored);
  EXPECT_EQ(credentials.installation_id, client.credentials().installation_id);
  EXPECT_FALSE(credentials.refresh_token);
  EXPECT_EQ(GatewayClient::load_credentials(*cache).device_secret, credentials.device_secret);

  // With the item gone, the next load has to make new credentials. When they cannot be stored the
  // load must throw, because the following load would make different ones and appear as another
  // installation.
  cache->remove(platform::kDeviceRegistrationItem);
  keychain->fail(platform::MemoryKeychain::Op::Set, platform::keychain_status::kNotAvailable);
  try {
    GatewayClient::load_credentials(*cache);
    ADD_FAILURE() << "credentials were made without being stored";
  } catch (const Failure& f) { EXPECT_EQ(f.code(), "DEVICE_KEYCHAIN_UNAVAILABLE"); }
  keychain->fail(platform::MemoryKeychain::Op::Set, std::nullopt);
  // An empty object is valid JSON but lacks the required fields. It must be reported, not silently
  // replaced by a new installation.
  keychain->put_item(platform::kDeviceRegistrationItem, {'{', '}'});
  try {
    GatewayClient::load_credentials(*cache);
    ADD_FAILURE() << "undecodable credentials were accepted";
  } catch (const Failure& f) { EXPECT_EQ(f.code(), "DEVICE_CREDENTIALS_INVALID"); }
}

TEST_F(GatewayTest, RegistrationStoresTheRefreshTokenAndReusesTheAccessToken) {
  const std::string token = run(client.refresh_device(std::nullopt));
  EXPECT_EQ(run(client.refresh_device(std::nullopt)), token);
  // The counter proves the reuse: equal tokens alone would not show that the second call stayed
  // off the network.
  EXPECT_EQ(service.registrations(), 1u);
  const auto registration = recorded("/v1/device/register").at(0);
  const auto body = nlohmann::json::parse(registration.body);
  EXPECT_EQ(body["installation_id"], client.credentials().installation_id);
  EXPECT_EQ(body["device_secret"], client.credentials().device_secret);
  // Registration is what yields the first token, so it identifies itself by the id and secret in
  // its body.
  EXPECT_FALSE(registration.header("authorization"));
  const auto stored = json::from_text<DeviceCredentials>(*keychain_item("device-registration-v1"));
  EXPECT_TRUE(stored.refresh_token && stored.refresh_token->starts_with("device-refresh-"));
}

TEST_F(GatewayTest, DeviceRefreshRefusedWith403RegistersTheSameInstallation) {
  const std::string first = run(client.refresh_device(std::nullopt));
  service.script("POST", "/v1/device/refresh", Reply::json(403, "{}"));
  // Passing the first token marks it as no longer wanted; with no token the cached one would come
  // back and the scripted 403 would never be reached.
  const std::string second = run(client.refresh_device(first));
  EXPECT_NE(second, first);
  const auto registrations = recorded("/v1/device/register");
  ASSERT_EQ(registrations.size(), 2u);
  // The fallback registers again under the same id, so the refusal does not turn this installation
  // into a new one.
  EXPECT_EQ(nlohmann::json::parse(registrations[1].body)["installation_id"],
            nlohmann::json::parse(registrations[0].body)["installation_id"]);
}

TEST_F(GatewayTest, DeviceRefreshFailuresHaveTheirCodes) {
  const std::string first = run(client.refresh_device(std::nullopt));
  const auto stored = keychain_item("device-registration-v1");
  struct Case {
    Reply reply;
    std::string_view code;
  };
  // The second reply gives the expiry in both spellings and the third gives neither an expiry nor
  // a refresh token. Both are refused before anything is stored, unlike a well-formed reply whose
  // token has merely expired.
  const Case cases[] = {
      {Reply::json(500, "{}"), "AUTH_REFRESH_FAILED"},
      {Reply::json(200, R"({"access_token":"a","refresh_token":"r","expires_at":1,"expiresAt":2})"),
       "AUTH_REFRESH_FAILED"},
      {Reply::json(200, R"({"access_token":"a"})"), "AUTH_REFRESH_FAILED"},
      {Reply::stall(), "NETWORK_TIMEOUT"},
  };
  // The stalled refresh is asked by a client that gives up quickly, on the same stored credentials.
  const GatewayClient impatient = make_impatient_client();
  for (const auto& c : cases) {
    service.script("POST", "/v1/device/refresh", c.reply);
    const GatewayClient& asking = c.reply.action == Reply::Action::Stall ? impatient : client;
    // The first token can be passed in every round, because a failed refresh puts no new one in
    // its place.
    EXPECT_EQ(code_of(asking.refresh_device(first)), c.code) << c.reply.body;
    EXPECT_EQ(keychain_item("device-registration-v1"), stored) << "the stored refresh token is untouched";
  }
  // A 401 on refresh leads on to registration, so the code reported is that of the registration's
  // failure.
  service.script("POST", "/v1/device/refresh", Reply::json(401, "{}"));
  service.script("POST", "/v1/device/register", Reply::json(400, "{}"));
  EXPECT_EQ(code_of(client.refresh_device(first)), "DEVICE_REGISTRATION_FAILED");
  // The refusal is scripted again because the earlier one was used up by the call before.
  service.script("POST", "/v1/device/refresh", Reply::json(401, "{}"));
  service.script("POST", "/v1/device/register",
                 Reply::json(200, R"({"access_token":"a","refresh_token":"r","expires_at":1,"expiresAt":2})"));
  EXPECT_EQ(code_of(client.refresh_device(first)), "DEVICE_REGISTRATION_FAILED");
}

// 1000 seconds after the epoch is long past. The refresh token is stored before the expiry is
// judged, so it survives the failure and the next attempt can use it.
TEST_F(GatewayTest, AlreadyExpiredTokenFailsAfterStoringTheRefreshToken) {
  service.set_token_expiry(R"({"expires_at":1000})");
  EXPECT_EQ(code_of(client.refresh_device(std::nullopt)), "AUTH_REFRESH_FAILED");
  EXPECT_TRUE(json::from_text<DeviceCredentials>(*keychain_item("device-registration-v1")).refresh_token);
}

TEST_F(GatewayTest, TokenNearExpiryIsRenewed) {
  // The clock stands still, so that a slow machine cannot carry the token past its margin meanwhile.
  GatewayConfig config = patient_config(service.origin());
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'750'000'000));
  config.clock = std::make_shared<runtime::ManualClock>(now);
  const GatewayClient frozen(config, cache, GatewayClient::load_credentials(*cache), new_account_runtime());
  // The margin lies at 5 seconds: a token with 5 seconds left counts as spent and is renewed, one
  // with 6 seconds left is reused.
  service.set_token_expiry(R"({"expires_in":5})");
  const std::string short_lived = run(frozen.refresh_device(std::nullopt));
  EXPECT_NE(run(frozen.refresh_device(std::nullopt)), short_lived);
  service.set_token_expiry(R"({"expires_in":6})");
  // The cached token still has 5 seconds left, so this call renews it and picks up the longer
  // lifetime.
  const std::string longer = run(frozen.refresh_device(std::nullopt));
  EXPECT_EQ(run(frozen.refresh_device(std::nullopt)), longer);
}

// Expiries beyond the years 1677 to 2262 used to overflow: a token of 9999 was renewed on every use,
// and one that expired in 1015 was handed out.
TEST_F(GatewayTest, ExpiriesFarInThePastOrFutureAreJudgedCorrectly) {
  // Empty in the first round, when there is no token to get past. Later it holds the previous
  // token, which would otherwise be reused because it is still valid.
  std::optional<std::string> cached;
  // 200000000000 seconds are about 6300 years, or 2e20 nanoseconds, while a signed 64-bit count
  // ends near 9.2e18.
  for (const char* far_future : {R"({"expires_at":"9999-12-31T23:59:59Z"})", R"({"expires_in":200000000000})"}) {
    service.set_token_expiry(far_future);
    const std::string token = run(client.refresh_device(cached));              // renews past the cached one
    EXPECT_EQ(run(client.refresh_device(std::nullopt)), token) << far_future;  // then reuses it
    cached = token;
  }
  // The number is the start of the year 0 in Unix seconds, also far outside what 64-bit
  // nanoseconds can hold.
  for (const char* long_past : {R"({"expires_at":"1015-06-01T00:00:00Z"})", R"({"expires_at":-62167219200})"}) {
    service.set_token_expiry(long_past);
    // The cached token runs far into the future, so it has to be passed in to make the client ask
    // for the expired one.
    EXPECT_EQ(code_of(client.refresh_device(cached)), "AUTH_REFRESH_FAILED") << long_past;
  }
}

TEST_F(GatewayTest, UnwritableKeychainKeepsTheCredentialsInMemory) {
  keychain->fail(platform::MemoryKeychain::Op::Set, platform::keychain_status::kNotAvailable);
  EXPECT_EQ(code_of(client.refresh_device(std::nullopt)), "DEVICE_KEYCHAIN_UNAVAILABLE");
  // The refresh token in memory changes only once the keychain has taken it, so the two cannot
  // drift apart when a write fails.
  EXPECT_FALSE(client.credentials().refresh_token);
}

TEST_F(GatewayTest, RecordingCopyWritesTheKeychainWithoutPrompts) {
  // A locked keychain refuses only non-interactive writes.
  keychain->set_locked(true);
  GatewayClient recording = client.with_interaction(platform::Interaction::NotAllowed);
  // The copy may not prompt, so it cannot store the refresh token that registration brings, and
  // the call fails as a whole.
  EXPECT_EQ(code_of(recording.refresh_device(std::nullopt)), "DEVICE_KEYCHAIN_UNAVAILABLE");
  const std::string token = run(client.refresh_device(std::nullopt));
  // The copy succeeds now because the cached token needs neither a request nor a keychain write.
  EXPECT_EQ(run(recording.refresh_device(std::nullopt)), token) << "copies share the token cache";
}

TEST_F(GatewayTest, AccountRefreshOutcomes) {
  struct Case {
    std::string name;
    Reply reply;
    std::string_view code;
    std::string_view auth_state;
    bool refresh_token_kept;
  };
  // The code is the same in all four cases; the state and the stored token tell them apart. A
  // revoked or disabled account is signed out and its refresh token deleted. A 503 or an
  // incomplete reply says nothing about the session, so the token is kept for a later attempt.
  const Case cases[] = {
      {"revoked", Reply::json(401, R"({"error":{"code":"ACCOUNT_SESSION_REVOKED"}})"), "AUTH_REFRESH_FAILED",
       "signedOut", false},
      {"disabled", Reply::json(403, R"({"error":{"code":"ACCOUNT_DISABLED"}})"), "AUTH_REFRESH_FAILED", "signedOut",
       false},
      {"unavailable", Reply::json(503, "{}"), "AUTH_REFRESH_FAILED", "authFailed", true},
      {"bad reply", Reply::json(200, R"({"accessToken":"a"})"), "AUTH_REFRESH_FAILED", "authFailed", true},
  };
  for (const auto& c : cases) {
    // Each round signs in afresh, since the one before has dropped the profile and perhaps the
    // refresh token.
    sign_in();
    const std::string current = *run(client.account_access_token());
    service.script("POST", "/v1/auth/refresh", c.reply);
    EXPECT_EQ(code_of(client.refresh_account(current)), c.code) << c.name;
    EXPECT_EQ(account::view_of(client).authState, c.auth_state) << c.name;
    EXPECT_EQ(keychain_item("account-refresh-v1").has_value(), c.refresh_token_kept) << c.name;
    EXPECT_EQ(run(client.account_access_token()), std::nullopt) << c.name << ": the profile is dropped";
  }
}

// The account refresh also carries the device token, so a 401 with an unfamiliar code may be about
// that one. The client renews the device token and tries once more; the second attempt is not
// scripted and succeeds.
TEST_F(GatewayTest, AccountRefreshRefusedForAnUnknownReasonRenewsTheDeviceTokenOnce) {
  sign_in();
  const std::string current = *run(client.account_access_token());
  // Counted as a difference, so that refreshes made during the sign-in do not matter.
  const std::size_t device_refreshes = service.count("POST", "/v1/device/refresh");
  service.script("POST", "/v1/auth/refresh", Reply::json(401, R"({"error":{"code":"SOMETHING"}})"));
  const std::string renewed = run(client.refresh_account(current));
  EXPECT_NE(renewed, current);
  EXPECT_EQ(service.count("POST", "/v1/device/refresh"), device_refreshes + 1);
  const auto attempts = recorded("/v1/auth/refresh");
  // The last two attempts are compared by index below, which would run off the front of the list
  // with fewer than two.
  ASSERT_GE(attempts.size(), 2u);
  EXPECT_NE(attempts[attempts.size() - 1].header("authorization"),
            attempts[attempts.size() - 2].header("authorization"));
  EXPECT_EQ(account::view_of(client).authState, "signedIn");
  EXPECT_EQ(account::view_of(client).displayName, "Test User");
}

TEST_F(GatewayTest, AccountRefreshWithoutStoredTokenIsAuthExpired) {
  sign_in();
  const std::string current = *run(client.account_access_token());
  cache->remove(platform::kAccountRefreshItem);
  EXPECT_EQ(code_of(client.refresh_account(current)), "AUTH_EXPIRED");
  // A keychain that refuses to be read is told apart from a missing item: the session may still
  // exist, so the answer is not AUTH_EXPIRED.
  keychain->fail(platform::MemoryKeychain::Op::Get, platform::keychain_status::kInteractionNotAllowed);
  EXPECT_EQ(code_of(client.refresh_account(current)), "KEYCHAIN_INTERACTION_NOT_ALLOWED");
}

TEST_F(GatewayTest, FileIdentityFollowsTheSignedInState) {
  EXPECT_EQ(run(client.file_identity()), "device");
  sign_in();
  EXPECT_EQ(run(client.file_identity()), "account");
}

// Every product line the gateway and the net layer write, through a whole day of renewals.
TEST_F(GatewayTest, NoLogLineHoldsATokenASecretOrAnAuthorizationHeader) {
  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  // Replaces the sinks for the whole process, so every line logged from here on ends up in the
  // captured text.
  log::set_sinks({sink});

  sign_in();
  run(client.refresh_bootstrap());
  // Two refusals, so that a repeat of the request after a renewal is turned down as well and the
  // failure path gets logged.
  service.script("GET", "/v1/models", Reply::json(401, "{}"), 2);
  code_of(client.send_authenticated(RequestAuth::DeviceWithAccount, true, request_to("/v1/models")));
  sign_in();
  service.script("POST", "/v1/device/refresh", Reply::json(403, "{}"));
  // The inner call returns the current token and the outer one asks to get past it, which meets
  // the 403 and falls back to registration.
  run(client.refresh_device(run(client.refresh_device(std::nullopt))));
  service.script("POST", "/v1/auth/refresh", Reply::json(401, R"({"error":{"code":"ACCOUNT_SESSION_REVOKED"}})"));
  code_of(client.refresh_account(run(client.account_access_token()).value_or("")));
  service.script("GET", "/v1/models", Reply::stall());
  code_of(client.send_authenticated(RequestAuth::Device, true, impatient_request_to("/v1/models")));

  // The capturing sink refers to the local stream, so it must be gone before the test returns.
  // Doing it ahead of the first ASSERT covers an early return too.
  log::set_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
  const std::string lines = captured.str();
  // An empty log would pass the search below without proving anything.
  ASSERT_FALSE(lines.empty());
  // The search is case-sensitive, hence both spellings of the header name.
  std::vector<std::string> secrets = {client.credentials().device_secret, "Bearer", "authorization", "Authorization",
                                      "stale-account-token"};
  for (const auto& request : service.requests()) {
    // Skips the 7 characters of "Bearer ", so that the bare token is searched for even where a
    // line omits the scheme.
    if (const auto auth = request.header("authorization")) secrets.push_back(auth->substr(7));
    if (const auto account = request.header("x-murmelin-account-token")) secrets.push_back(*account);
    // Only JSON objects are taken apart; parsing other bodies would throw.
    if (request.body.empty() || request.body.front() != '{') continue;
    const auto body = nlohmann::json::parse(request.body);
    // Strings at the top level of each request count as secret, except the installation id, which
    // may be logged.
    for (const auto& [key, value] : body.items())
      if (value.is_string() && key != "installation_id") secrets.push_back(value.get<std::string>());
  }
  for (const auto& secret : secrets) EXPECT_EQ(lines.find(secret), std::string::npos) << secret << "\n" << lines;
}

}  // namespace
}  // namespace quorvel::testing
