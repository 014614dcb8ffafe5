// The service's model catalogue through the real client against the fake service: the gate, the
// device token with its one renewal, the filter and every failure of the table.
#include <nlohmann/json.hpp>

#include "tests/support/gateway_fixture.hpp"

namespace quorvel::testing {
namespace {

using fakes::Reply;

std::string ids(const std::vector<AsrModel>& models) {
  std::string out;
  for (const auto& model : models) out += (out.empty() ? "" : " ") + model.id + "/" + model.kind;
  return out;
}

TEST_F(GatewayTest, TheCatalogueIsAskedWithTheDeviceTokenAndFiltered) {
  sign_in();  // a signed-in user's account token is not sent
  const auto models = run(client.asr_models());
  EXPECT_EQ(ids(models), "qwen3-asr-flash-realtime/speech fun-asr-realtime/speech managed-text/text");
  const auto sent = recorded("/v1/models");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_TRUE(sent[0].body.empty());
  ASSERT_TRUE(sent[0].header("authorization"));
  EXPECT_TRUE(sent[0].header("authorization")->starts_with("Bearer device-access-"));
  EXPECT_FALSE(sent[0].header("x-murmelin-account-token"));
  // Nothing is cached: the next call asks again, after a bootstrap fetch of its own.
  service.set_models("[]");
  EXPECT_TRUE(run(client.asr_models()).empty());
  EXPECT_EQ(service.count("GET", "/v1/models"), 2u);
  EXPECT_EQ(service.count("GET", "/v1/desktop/bootstrap"), 2u);
}

TEST_F(GatewayTest, ASwitchedOffCloudDictationAnswersWithoutAskingForModels) {
  nlohmann::json record = nlohmann::json::parse(fakes::default_bootstrap_json());
  record["features"]["cloudDictation"] = false;
  service.set_bootstrap(record.dump());
  EXPECT_EQ(code_of(client.asr_models()), "CLOUD_DICTATION_DISABLED");
  service.set_bootstrap(R"({"enabled":false})");
  EXPECT_EQ(code_of(client.asr_models()), "BOOTSTRAP_INVALID_RESPONSE");
  service.script("GET", "/v1/desktop/bootstrap", Reply::json(503, "{}"));
  EXPECT_EQ(code_of(client.asr_models()), "BOOTSTRAP_HTTP_ERROR");
  EXPECT_EQ(service.count("GET", "/v1/models"), 0u);
}

TEST_F(GatewayTest, OneRefusedTokenIsRenewedAndASecondRefusalForgetsIt) {
  service.script("GET", "/v1/models", Reply::json(401, R"({"error":{"code":"AUTH_INVALID"}})"));
  EXPECT_EQ(ids(run(client.asr_models())).substr(0, 24), "qwen3-asr-flash-realtime");
  auto sent = recorded("/v1/models");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].header("authorization"), sent[1].header("authorization"));

  service.script("GET", "/v1/models", Reply::json(401, "{}"), 2);
  EXPECT_EQ(code_of(client.asr_models()), "AUTH_EXPIRED");
  sent = recorded("/v1/models");
  ASSERT_EQ(sent.size(), 4u);
  const auto rejected = sent[3].header("authorization");
  // The rejected token is gone: the next request carries a renewed one.
  run(client.asr_models());
  sent = recorded("/v1/models");
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_NE(sent[4].header("authorization"), rejected);
}

TEST_F(GatewayTest, CatalogueFailuresGiveTheirCodes) {
  struct Case {
    std::string name;
    Reply reply;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"server error", Reply::json(500, R"({"error":{"code":"MODEL_CATALOG_INVALID"}})"), "UPSTREAM_FAILED"},
      {"forbidden", Reply::json(403, "{}"), "UPSTREAM_FAILED"},
      {"not an array", Reply::json(200, R"({"models":[]})"), "MODEL_CATALOG_INVALID"},
      {"entry without id", Reply::json(200, R"([{"kind":"speech"}])"), "MODEL_CATALOG_INVALID"},
      {"not JSON", Reply::json(200, "<html>"), "MODEL_CATALOG_INVALID"},
      {"reset", Reply::reset(), "NETWORK_REQUEST_FAILED"},
  };
  for (const auto& c : cases) {
    service.script("GET", "/v1/models", c.reply);
    EXPECT_EQ(code_of(client.asr_models()), c.code) << c.name;
  }
  // A token renewal that fails after the first refusal ends the request with its code.
  service.script("GET", "/v1/models", Reply::json(401, "{}"));
  service.script("POST", "/v1/device/refresh", Reply::json(500, "{}"));
  EXPECT_EQ(code_of(client.asr_models()), "AUTH_REFRESH_FAILED");
}

TEST_F(GatewayTest, ACatalogueThatDoesNotArriveInTimeIsANetworkTimeout) {
  GatewayClient impatient = make_impatient_client();
  service.script("GET", "/v1/models", Reply::stall());
  EXPECT_EQ(code_of(impatient.asr_models()), "NETWORK_TIMEOUT");
}

}  // namespace
}  // namespace quorvel::testing
