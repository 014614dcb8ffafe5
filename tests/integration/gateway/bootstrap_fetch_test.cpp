/*
 * Runs the gateway client's bootstrap fetch against a fake service and follows what it does to the
 * cached record, the remembered failure and the gates for cloud dictation and direct insertion. A
 * test changes the answer by replacing the served record or by scripting a reply, then fetches and
 * reads the client's state. Good records open the gates, while failures close them and are kept
 * until a good fetch. Cancelling restores the last answered state unless a later fetch has
 * answered meanwhile. Tests that look during a fetch first wait until the service has counted the
 * request.
 */
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/gateway_fixture.hpp"
#include "tests/support/kit_test_support.hpp"

namespace quorvel::testing {
namespace {

using fakes::Reply;

// Changes one value of the default record and leaves the rest valid, so a test fails for that
// value alone. The pointer /features/cloudDictation reaches the member inside features.
std::string bootstrap_with(const std::string& pointer, const nlohmann::json& value) {
  nlohmann::json record = nlohmann::json::parse(fakes::default_bootstrap_json());
  record[nlohmann::json::json_pointer(pointer)] = value;
  return record.dump();
}

std::string bootstrap_without(const std::string& pointer) {
  nlohmann::json record = nlohmann::json::parse(fakes::default_bootstrap_json());
  // Splits the pointer, because erasing needs the parent object and a key:
  // /features/wechatNativeBilling becomes the object at /features and the key wechatNativeBilling.
  record[nlohmann::json::json_pointer(pointer).parent_pointer()].erase(nlohmann::json::json_pointer(pointer).back());
  return record.dump();
}

TEST_F(GatewayTest, BootstrapFetchAsksWithoutAuthorizationAndOpensTheGates) {
  const DesktopBootstrap record = run(client.refresh_bootstrap());
  EXPECT_EQ(record.serviceStatus, "OPERATIONAL");
  const auto sent = recorded("/v1/desktop/bootstrap");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].query, "platform=macos&channel=direct");
  EXPECT_FALSE(sent[0].header("authorization"));
  EXPECT_TRUE(client.cloud_dictation_enabled());
  EXPECT_TRUE(client.direct_insertion_enabled());
  EXPECT_FALSE(client.bootstrap_failure());
}

TEST_F(GatewayTest, FailedBootstrapFetchRecordsItsFailureAndClosesTheGates) {
  struct Case {
    std::string name;
    std::optional<Reply> reply;  // scripted reply, else the record below
    std::string record;
    BootstrapFailure failure;
  };
  // The second part of each failure is the HTTP status. A reply that cannot be read as a record
  // keeps its 200, while a bad version, a refusal stated by the record and a reset connection
  // carry no status.
  const Case cases[] = {
      {"503", Reply::json(503, "{}"), "", {"BOOTSTRAP_HTTP_ERROR", 503}},
      {"missing switch",
       std::nullopt,
       bootstrap_without("/features/wechatNativeBilling"),
       {"BOOTSTRAP_INVALID_RESPONSE", 200}},
      {"not json", Reply::json(200, "<html/>"), "", {"BOOTSTRAP_INVALID_RESPONSE", 200}},
      {"two-part version", std::nullopt, bootstrap_with("/minimumVersion", "1.0"), {"BOOTSTRAP_INVALID_RESPONSE", {}}},
      {"newer minimum",
       std::nullopt,
       bootstrap_with("/minimumVersion", "1.0.4+build.7"),
       {"CLIENT_UPDATE_REQUIRED", {}}},
      {"maintenance", std::nullopt, bootstrap_with("/serviceStatus", "MAINTENANCE"), {"MACOS_SERVICE_MAINTENANCE", {}}},
      {"disabled", std::nullopt, bootstrap_with("/enabled", false), {"MACOS_CLIENT_DISABLED", {}}},
      {"reset", Reply::reset(), "", {"NETWORK_REQUEST_FAILED", {}}},
  };
  for (const auto& c : cases) {
    // Starts each round from a good record and open gates, so the closed gates checked below are
    // the work of this case and not left over from the one before.
    service.set_bootstrap(fakes::default_bootstrap_json());
    run(client.refresh_bootstrap());
    ASSERT_TRUE(client.cloud_dictation_enabled()) << c.name;

    // A scripted reply answers one request and is then used up, which is why the good fetch at the
    // top of the next round gets the served record again.
    if (c.reply) service.script("GET", "/v1/desktop/bootstrap", *c.reply);
    else service.set_bootstrap(c.record);
    try {
      run(client.refresh_bootstrap());
      ADD_FAILURE() << c.name << ": the fetch succeeded";
    } catch (const BootstrapError& error) {
      // The same failure has to come out of the exception, its conversion and the client's own
      // memory, so all three are compared.
      EXPECT_EQ(error.failure(), c.failure) << c.name;
      EXPECT_EQ(error.code(), c.failure.code) << c.name;
      EXPECT_EQ(BootstrapFailure::from_error(error), c.failure) << c.name;
    }
    EXPECT_EQ(client.bootstrap_failure(), c.failure) << c.name;
    EXPECT_FALSE(client.cached_bootstrap()) << c.name;
    EXPECT_FALSE(client.cloud_dictation_enabled()) << c.name;
    EXPECT_FALSE(client.direct_insertion_enabled()) << c.name;
  }
  service.set_bootstrap(fakes::default_bootstrap_json());
  run(client.refresh_bootstrap());
  EXPECT_FALSE(client.bootstrap_failure()) << "a good fetch clears the last failure";
}

// The time-out case on its own: only this client gives up quickly, against a reply that comes far too late.
TEST_F(GatewayTest, SlowBootstrapFetchIsANetworkTimeout) {
  const GatewayClient impatient = make_impatient_client();
  Reply slow = Reply::json(200, fakes::default_bootstrap_json());
  slow.delay = 1h;
  service.script("GET", "/v1/desktop/bootstrap", slow);
  // The status stays empty because the client gave up before any reply came.
  const BootstrapFailure timeout{"NETWORK_TIMEOUT", {}};
  try {
    run(impatient.refresh_bootstrap());
    ADD_FAILURE() << "the fetch succeeded";
  } catch (const BootstrapError& error) {
    EXPECT_EQ(error.failure(), timeout);
    EXPECT_EQ(error.code(), "NETWORK_TIMEOUT");
    EXPECT_EQ(BootstrapFailure::from_error(error), timeout);
  }
  EXPECT_EQ(impatient.bootstrap_failure(), timeout);
  EXPECT_FALSE(impatient.cached_bootstrap());
  EXPECT_FALSE(impatient.cloud_dictation_enabled());
  EXPECT_FALSE(impatient.direct_insertion_enabled());
}

TEST_F(GatewayTest, RequireCloudDictationFetchesAfresh) {
  run(client.require_cloud_dictation());
  service.set_bootstrap(bootstrap_with("/features/cloudDictation", false));
  EXPECT_EQ(code_of(client.require_cloud_dictation()), "CLOUD_DICTATION_DISABLED");
  EXPECT_FALSE(client.bootstrap_failure()) << "a switched-off feature is no bootstrap failure";
  service.set_bootstrap(bootstrap_with("/serviceStatus", "MAINTENANCE"));
  EXPECT_EQ(code_of(client.require_cloud_dictation()), "MACOS_SERVICE_MAINTENANCE");
  // One request for each of the three calls: none was answered from the cached record, although
  // the first call had left a good one.
  EXPECT_EQ(service.count("GET", "/v1/desktop/bootstrap"), 3u);
}

TEST_F(GatewayTest, GatesAreClosedWhileAFetchIsInFlight) {
  run(client.refresh_bootstrap());
  // Makes sure the gate was open, as the closed gate seen during the second fetch would otherwise
  // prove nothing.
  ASSERT_TRUE(client.direct_insertion_enabled());
  Reply held = Reply::json(200, fakes::default_bootstrap_json());
  held.held = true;  // the reply waits until the gates were looked at
  service.script("GET", "/v1/desktop/bootstrap", held);
  std::thread fetch([this] { run(client.refresh_bootstrap()); });
  // The first fetch counts too, so 2 means the held one has arrived. This is an EXPECT because an
  // ASSERT would leave the test with the thread unjoined, and destroying a joinable std::thread
  // ends the program.
  EXPECT_TRUE(runtime::testing::eventually([&] { return service.count("GET", "/v1/desktop/bootstrap") == 2; }));
  EXPECT_FALSE(client.direct_insertion_enabled());
  EXPECT_FALSE(client.cloud_dictation_enabled());
  // Must come before the join, since the thread is waiting for this reply.
  service.release_held();
  fetch.join();
  EXPECT_TRUE(client.direct_insertion_enabled());
}

TEST_F(GatewayTest, ACancelledFetchLeavesTheCachesToTheFetchAfterIt) {
  Reply held = Reply::json(200, fakes::default_bootstrap_json());
  held.held = true;
  service.script("GET", "/v1/desktop/bootstrap", held);
  runtime::Runtime runtime(runtime::RuntimeLimits{2, {}});
  auto stale = runtime.spawn(fakes::as_task(client.refresh_bootstrap()));
  // Waits until the held reply belongs to this fetch; otherwise the later fetch could take it and
  // block.
  ASSERT_TRUE(runtime::testing::eventually([&] { return service.count("GET", "/v1/desktop/bootstrap") == 1; }));
  run(client.refresh_bootstrap());
  // Aborts only after the later fetch has stored its record. Undoing the older fetch now must not
  // bring back the state from before both.
  stale.abort();
  try {
    stale.join_blocking();
    ADD_FAILURE() << "the aborted fetch answered";
  } catch (const Failure& failure) { EXPECT_EQ(failure.code(), runtime::kTaskAborted); }
  service.release_held();
  EXPECT_TRUE(client.cloud_dictation_enabled()) << "the later fetch's record stays cached";
  EXPECT_FALSE(client.bootstrap_failure());
}

TEST_F(GatewayTest, ACancelledFetchWithNoneAfterItLeavesTheGatesAsTheServiceLastAnswered) {
  // A dictation cancelled while its stream fetched the bootstrap: the next start reads the gates.
  runtime::Runtime runtime(runtime::RuntimeLimits{2, {}});
  // The argument is the total number of bootstrap requests once this one has arrived. The good
  // fetch is number 1 and the refused one number 3, so the calls pass 2 and 4. A failed ASSERT in
  // here leaves only the lambda, not the test.
  const auto cancelled_fetch = [&](std::size_t fetches) {
    service.script("GET", "/v1/desktop/bootstrap", Reply::stall());
    auto stale = runtime.spawn(fakes::as_task(client.refresh_bootstrap()));
    ASSERT_TRUE(runtime::testing::eventually([&] { return service.count("GET", "/v1/desktop/bootstrap") == fetches; }));
    EXPECT_FALSE(client.cloud_dictation_enabled()) << "closed while the fetch runs";
    stale.abort();
    // Joining waits until the aborted task has ended, so the gates are read after its cancellation
    // took effect.
    EXPECT_THROW(stale.join_blocking(), Failure);
  };
  run(client.refresh_bootstrap());
  cancelled_fetch(2);
  EXPECT_TRUE(client.cloud_dictation_enabled());
  EXPECT_TRUE(client.direct_insertion_enabled());
  EXPECT_FALSE(client.bootstrap_failure());

  // A failure is an answer: a fetch cancelled after it leaves the gates closed.
  service.script("GET", "/v1/desktop/bootstrap", Reply::json(503, "{}"));
  EXPECT_EQ(code_of(client.refresh_bootstrap()), "BOOTSTRAP_HTTP_ERROR");
  cancelled_fetch(4);
  EXPECT_FALSE(client.cloud_dictation_enabled());
  EXPECT_TRUE(client.bootstrap_failure());
}

TEST_F(GatewayTest, AccountSwitchOffHidesTheAccountToken) {
  sign_in();
  EXPECT_TRUE(run(client.account_access_token()));
  service.set_bootstrap(bootstrap_with("/features/account", false));
  run(client.refresh_bootstrap());
  // Nobody signed out in between. The switch in the record alone withholds the token, and file
  // requests go by the device identity.
  EXPECT_EQ(run(client.account_access_token()), std::nullopt);
  EXPECT_EQ(run(client.file_identity()), "device");
}

}  // namespace
}  // namespace quorvel::testing
