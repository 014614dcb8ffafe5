// get_desktop_bootstrap, get_asr_models and the diagnostics' bootstrap member through the command
// surface against the fake service, in the application's context and through quorvel-invoke.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "src/app/app_context.hpp"
#include "src/app/commands/gateway_commands.hpp"
#include "src/app/invoke.hpp"
#include "tests/fakes/fake_service.hpp"
#include "tests/support/answer_text.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/gateway_fixture.hpp"
#include "tests/support/tool_run.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using fakes::Reply;

// Each test builds its own context after this fixture is up, so the gateway starts with no
// bootstrap state, and the fake service outlives the client that talks to it.
class GatewayCommandsTest : public testing::AppStoreTest {
 protected:
  fakes::FakeService service;
  commands::CommandRegistry registry = [] {
    commands::CommandRegistry r;
    gateway_commands::register_gateway_commands(r);
    return r;
  }();

  // The application's usual parts with a gateway aimed at the fake. The 60 s default keeps a slow
  // machine from turning an expected answer into a timeout; the timeout test passes a shorter
  // limit.
  std::unique_ptr<AppContext> context(std::chrono::milliseconds request_timeout = 60s) {
    AppParts parts = app_parts();
    GatewayConfig config = testing::patient_config(service.origin());
    config.timings.request_timeout = request_timeout;
    parts.gateway.emplace(config, credentials, GatewayClient::load_credentials(*credentials),
                          testing::new_account_runtime());
    return std::make_unique<AppContext>(std::move(parts));
  }

  // Sends an empty argument object, since neither command takes arguments. The result becomes one
  // string, "ok " or "error " before the JSON, so a comparison covers the outcome and the exact
  // text with its key order.
  static std::string answer(commands::Invoker& invoker, std::string_view command) {
    return testing::answer_text(invoker.invoke(command, "{}"));
  }
};

TEST_F(GatewayCommandsTest, TheBootstrapCommandAnswersTheRecordOrItsFailureObject) {
  const auto app = context();
  commands::Invoker invoker(registry, app.get());
  // All four members are null because building the context has not fetched anything; the count at
  // the end of the test relies on this too.
  EXPECT_EQ(json::write(app->gateway.bootstrap_diagnostics()),
            R"({"enabled":null,"failure":null,"features":null,"serviceStatus":null})");

  // The scripted reply serves one request, after which the fake returns to its default record. The
  // body is not JSON, yet the code is the HTTP one with its 503: the status decides before the
  // body does.
  service.script("GET", "/v1/desktop/bootstrap", Reply::json(503, "<html>busy</html>"));
  EXPECT_EQ(answer(invoker, "get_desktop_bootstrap"), R"(error {"code":"BOOTSTRAP_HTTP_ERROR","httpStatus":503})");
  EXPECT_EQ(
      json::write(app->gateway.bootstrap_diagnostics()),
      R"({"enabled":null,"failure":{"code":"BOOTSTRAP_HTTP_ERROR","httpStatus":503},"features":null,"serviceStatus":null})");

  // Each call fetches afresh; a success clears the failure and fills the rest.
  EXPECT_EQ(answer(invoker, "get_desktop_bootstrap"),
            R"(ok {"enabled":true,"serviceStatus":"OPERATIONAL","minimumVersion":"1.0.0","protocolVersion":1,)"
            R"("policyVersion":"MOBILE_DICTATION_V1","updateChannel":"stable","features":{"cloudDictation":true,)"
            R"("directInsertion":true,"account":true,"appleLogin":true,"wechatNativeBilling":false}})");
  // The diagnostics carry a part of the record: versions, policy and update channel stay out, and
  // the key order differs from the command's answer.
  EXPECT_EQ(json::write(app->gateway.bootstrap_diagnostics()),
            R"({"enabled":true,"failure":null,"features":{"cloudDictation":true,"directInsertion":true,"account":true,)"
            R"("appleLogin":true,"wechatNativeBilling":false},"serviceStatus":"OPERATIONAL"})");
  // One request for the 503 and one for the success. A fetch made by reading the diagnostics would
  // raise the count above 2.
  EXPECT_EQ(service.count("GET", "/v1/desktop/bootstrap"), 2u);
}

// One application goes through all the cases, so each failure also has to replace the one before
// it in the diagnostics.
TEST_F(GatewayCommandsTest, EveryBootstrapFailureHasItsCodeAndStatus) {
  const auto app = context();
  commands::Invoker invoker(registry, app.get());
  // Changes a single member of the otherwise acceptable default record, so a failure can come from
  // that member alone.
  const auto with = [](const char* pointer, nlohmann::json value) {
    nlohmann::json record = nlohmann::json::parse(fakes::default_bootstrap_json());
    record[nlohmann::json::json_pointer(pointer)] = std::move(value);
    return Reply::json(200, record.dump());
  };
  // The status is given when the reply itself is refused (404, or 200 with an array for a body)
  // and is null when there was no reply or a readable record was turned down. That is why "[1]"
  // and the version "one" share a code but differ in httpStatus. Version "1.0.5" asks for an
  // update where the default "1.0.0" passes, and lower-case "operational" shows that the status is
  // matched by case.
  const std::vector<std::pair<Reply, std::string>> cases = {
      {Reply::reset(), R"({"code":"NETWORK_REQUEST_FAILED","httpStatus":null})"},
      {Reply::json(404, "{}"), R"({"code":"BOOTSTRAP_HTTP_ERROR","httpStatus":404})"},
      {Reply::json(200, "[1]"), R"({"code":"BOOTSTRAP_INVALID_RESPONSE","httpStatus":200})"},
      {with("/enabled", false), R"({"code":"MACOS_CLIENT_DISABLED","httpStatus":null})"},
      {with("/serviceStatus", "MAINTENANCE"), R"({"code":"MACOS_SERVICE_MAINTENANCE","httpStatus":null})"},
      {with("/serviceStatus", "DEGRADED"), R"({"code":"MACOS_SERVICE_DEGRADED","httpStatus":null})"},
      {with("/serviceStatus", "operational"), R"({"code":"MACOS_SERVICE_STATUS_INVALID","httpStatus":null})"},
      {with("/minimumVersion", "1.0.5"), R"({"code":"CLIENT_UPDATE_REQUIRED","httpStatus":null})"},
      {with("/minimumVersion", "one"), R"({"code":"BOOTSTRAP_INVALID_RESPONSE","httpStatus":null})"},
      {with("/protocolVersion", 2), R"({"code":"PROTOCOL_VERSION_UNSUPPORTED","httpStatus":null})"},
      {with("/policyVersion", "V2"), R"({"code":"POLICY_VERSION_UNSUPPORTED","httpStatus":null})"},
  };
  for (const auto& [reply, failure] : cases) {
    service.script("GET", "/v1/desktop/bootstrap", reply);
    EXPECT_EQ(answer(invoker, "get_desktop_bootstrap"), "error " + failure);
    // Parsing the expectation as ordered_json keeps its keys as written, so the two dumps compare
    // order as well as values.
    EXPECT_EQ(app->gateway.bootstrap_diagnostics()["failure"].dump(), nlohmann::ordered_json::parse(failure).dump());
    // Dictation has to stay off even where the refused record still lists the feature as true, as
    // in the version and policy cases.
    EXPECT_FALSE(app->gateway.cloud_dictation_enabled());
  }
}

// With the default limit this test would wait a full minute. The stalled reply must give a
// different code from the reset connection in the table above, which is NETWORK_REQUEST_FAILED.
TEST_F(GatewayCommandsTest, ABootstrapThatDoesNotArriveInTimeIsATimeoutWithoutStatus) {
  const auto app = context(300ms);
  commands::Invoker invoker(registry, app.get());
  service.script("GET", "/v1/desktop/bootstrap", Reply::stall());
  EXPECT_EQ(answer(invoker, "get_desktop_bootstrap"), R"(error {"code":"NETWORK_TIMEOUT","httpStatus":null})");
}

// Failures of this command are bare code strings, not the object with a status that the bootstrap
// command answers. The steps share one application and change the service between calls.
TEST_F(GatewayCommandsTest, TheModelCommandAnswersTheFilteredCatalogueOrACode) {
  const auto app = context();
  commands::Invoker invoker(registry, app.get());
  EXPECT_EQ(answer(invoker, "get_asr_models"),
            R"(ok [{"id":"qwen3-asr-flash-realtime","kind":"speech"},{"id":"fun-asr-realtime","kind":"speech"},)"
            R"({"id":"managed-text","kind":"text"}])");
  // An empty catalogue is a valid answer, not a failure.
  service.set_models("[]");
  EXPECT_EQ(answer(invoker, "get_asr_models"), "ok []");
  // The entry lacks everything but its id, and that refuses the whole catalogue instead of
  // dropping the entry.
  service.set_models(R"([{"id":"a"}])");
  EXPECT_EQ(answer(invoker, "get_asr_models"), R"(error "MODEL_CATALOG_INVALID")");
  // Queued twice so that a second attempt after the first 401 is refused as well; with one, such
  // an attempt would reach the ordinary catalogue.
  service.script("GET", "/v1/models", Reply::json(401, "{}"), 2);
  EXPECT_EQ(answer(invoker, "get_asr_models"), R"(error "AUTH_EXPIRED")");
  // Unlike a scripted reply, set_bootstrap changes the standing record. The same application
  // notices it, so the model command does not rely on the bootstrap it read earlier.
  nlohmann::json record = nlohmann::json::parse(fakes::default_bootstrap_json());
  record["features"]["cloudDictation"] = false;
  service.set_bootstrap(record.dump());
  EXPECT_EQ(answer(invoker, "get_asr_models"), R"(error "CLOUD_DICTATION_DISABLED")");
}

// The program's own start-up through quorvel-invoke, its service origin on the fake.
TEST_F(GatewayCommandsTest, QuorvelInvokeReachesTheServiceThroughTheStartUpsClient) {
  const std::string input_text =
      testing::input_lines({testing::invoke_request("get_desktop_bootstrap"), testing::invoke_request("get_asr_models"),
                            testing::invoke_request("get_desktop_bootstrap")});
  // The start-up asks first, for itself and for the account's restore.
  service.script("GET", "/v1/desktop/bootstrap", Reply::own(), 2);
  // Replies are used in order, so the queue must match the tool's requests: two for the start-up,
  // then "{}" for the first command, the default record for the bootstrap that the model command
  // needs, and 502 for the last command. One bootstrap request more or fewer during start-up would
  // shift all the later answers.
  service.script("GET", "/v1/desktop/bootstrap", Reply::json(200, "{}"), 1);
  service.script("GET", "/v1/desktop/bootstrap", Reply::json(200, fakes::default_bootstrap_json()), 1);
  service.script("GET", "/v1/desktop/bootstrap", Reply::json(502, "{}"), 1);
  testing::ToolCall call{
      QUORVEL_INVOKE_SERVICE, {"--data-dir", (home.path() / "data").string(), "--keychain", "memory"}, {}, {}, {}};
  // Keeps the run independent of whether the machine has a display.
  call.unset_env = {"DISPLAY"};
  call.set_env = {"QUORVEL_INVOKE_SERVICE_ORIGIN=" + service.origin()};
  call.input = input_text;
  const testing::ToolRun ran = testing::run_tool(call, home.path());
  EXPECT_EQ(ran.exit_code, 0);
  const std::vector<std::string>& lines = ran.lines;
  const std::string output = testing::input_lines(lines);
  // Fatal, because the lines are indexed below.
  ASSERT_EQ(lines.size(), 3u) << output;
  EXPECT_EQ(lines[0], R"({"error":{"code":"BOOTSTRAP_INVALID_RESPONSE","httpStatus":200}})");
  EXPECT_EQ(lines[1],
            R"({"ok":[{"id":"qwen3-asr-flash-realtime","kind":"speech"},{"id":"fun-asr-realtime","kind":"speech"},)"
            R"({"id":"managed-text","kind":"text"}]})");
  EXPECT_EQ(lines[2], R"({"error":{"code":"BOOTSTRAP_HTTP_ERROR","httpStatus":502}})");
  // The catalogue was asked with the device token the tool registered for itself.
  EXPECT_EQ(service.count("POST", "/v1/device/register"), 1u);
  // Neither the start-up nor the bootstrap commands ask for the catalogue; the single request
  // belongs to the second input line.
  EXPECT_EQ(service.count("GET", "/v1/models"), 1u);
}

}  // namespace
}  // namespace quorvel
