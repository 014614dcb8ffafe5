// The WeChat sign-in through quorvel-invoke, the program's own start-up in a real process against the
// fake service over loopback TLS: the login session created and reused, its polls until the service
// authorises it, the one exchange of its code, the identity checked against /v1/me, the session stored
// (in the private Secret Service of with_secret_service.sh: kept across a restart), and the endings
// that store nothing (a consumed code, an expired session, a cancel).
#include <gtest/gtest.h>

#include <fstream>

#include "base/json.hpp"
#include "src/platform/keychain.hpp"
#include "tests/fakes/fake_service.hpp"
#include "tests/fakes/test_ca.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tool_run.hpp"

namespace quorvel {
namespace {

using fakes::Reply;

class SignInInvoke : public ::testing::Test {
 protected:
  testing::ToolCall tool(std::vector<std::string> options = {"--keychain", "memory"}) {
    std::ofstream(scratch.path() / "ca.pem") << ca.certificate_pem();
    testing::ToolCall call{QUORVEL_INVOKE_SERVICE,
                           {"--data-dir", (scratch.path() / "data").string()},
                           {"QUORVEL_INVOKE_SERVICE_ORIGIN=" + service.origin(),
                            "QUORVEL_INVOKE_EXTRA_CA=" + (scratch.path() / "ca.pem").string()},
                           {"DISPLAY"},
                           {}};
    call.args.insert(call.args.end(), options.begin(), options.end());
    return call;
  }
  static json::Value ok(const std::string& line) {
    const json::Value answer = json::parse(line);
    EXPECT_TRUE(answer.contains("ok")) << line;
    return answer.value("ok", json::Value());
  }
  // The path of the session's status, as the first poll asked for it.
  std::string session_path() const {
    for (const auto& request : service.requests())
      if (request.method == "GET" && request.path.starts_with("/v1/auth/wechat/login-sessions/")) return request.path;
    return {};
  }
  std::size_t exchanges() const { return service.count("POST", "/v1/auth/exchange"); }

  fakes::TestCa ca = fakes::TestCa::create();
  fakes::FakeService service{fakes::FakeServiceOptions{ca.issue({"127.0.0.1"})}};
  testing::TempDir scratch;
};

// Without a window shell the QR window cannot be shown: the page offers the browser, and the session
// stays pending for the polls.
TEST_F(SignInInvoke, PollsUntilTheServiceAuthorisesThenStoresTheCheckedSession) {
  testing::LineTool invoke(tool());
  EXPECT_EQ(invoke.ask("start_wechat_login"), R"({"error":"WECHAT_LOGIN_PRESENTATION_FAILED"})");
  const json::Value pending = ok(invoke.ask("get_account_state"));
  EXPECT_EQ(pending["loginState"], "pending") << pending.dump();
  EXPECT_EQ(pending["loginProvider"], "wechat");
  EXPECT_TRUE(pending["loginExpiresAt"].is_string());
  // A second start reuses the pending session: nothing is sent.
  EXPECT_EQ(invoke.ask("start_wechat_login"), R"({"error":"WECHAT_LOGIN_PRESENTATION_FAILED"})");
  EXPECT_EQ(service.count("POST", "/v1/auth/wechat/login-sessions"), 1u);

  for (int poll = 0; poll < 2; ++poll) {
    const json::Value view = ok(invoke.ask("poll_wechat_login"));
    EXPECT_EQ(view["loginState"], "pending") << view.dump();
    EXPECT_EQ(view["authState"], "signedOut");
  }
  EXPECT_EQ(exchanges(), 0u);
  const json::Value signed_in = ok(invoke.ask("poll_wechat_login"));
  EXPECT_EQ(signed_in["authState"], "signedIn") << signed_in.dump();
  EXPECT_EQ(signed_in["loginState"], "success");
  EXPECT_EQ(signed_in["loginExpiresAt"], nullptr);
  EXPECT_EQ(signed_in["accountId"], fakes::kFakeAccountId);
  EXPECT_EQ(signed_in["membershipState"], "loaded");
  EXPECT_EQ(ok(invoke.ask("get_mac_snapshot"))["accountSignedIn"], true);
  EXPECT_EQ(exchanges(), 1u);

  // The flow's requests carry the device token alone; the exchange its one member.
  for (const auto& request : service.requests()) {
    if (!request.path.starts_with("/v1/auth/wechat/") && request.path != "/v1/auth/exchange") continue;
    EXPECT_TRUE(fakes::bearer_of(request).has_value()) << request.path;
    EXPECT_FALSE(request.header("X-Murmelin-Account-Token")) << request.path;
    EXPECT_FALSE(request.header("X-Quorvel-Platform")) << request.path;
    if (request.path == "/v1/auth/exchange") EXPECT_EQ(json::parse(request.body).size(), 1u) << request.body;
  }
  // The user's profile was read with the new session's own token.
  EXPECT_EQ(service.count("GET", "/v1/me"), 1u);
  // Nothing is pending any more: a poll sends nothing.
  const auto polls = service.count("GET", session_path());
  EXPECT_EQ(ok(invoke.ask("poll_wechat_login"))["loginState"], "success");
  EXPECT_EQ(service.count("GET", session_path()), polls);
}

TEST_F(SignInInvoke, AConsumedCodeAndAMismatchedIdentityStoreNothing) {
  testing::LineTool invoke(tool());
  static_cast<void>(invoke.ask("start_wechat_login"));
  EXPECT_EQ(ok(invoke.ask("poll_wechat_login"))["loginState"], "pending");
  service.script("GET", session_path(), Reply::json(200, R"({"status":"CONSUMED"})"));
  const json::Value consumed = ok(invoke.ask("poll_wechat_login"));
  EXPECT_EQ(consumed["loginState"], "error") << consumed.dump();
  EXPECT_EQ(consumed["errorCode"], "EXCHANGE_CODE_USED");
  EXPECT_EQ(consumed["authState"], "signedOut");

  // A new session whose profile names another user than the exchange did.
  static_cast<void>(invoke.ask("start_wechat_login"));
  service.script("GET", "/v1/me", Reply::json(200, R"({"id":"00000000-0000-4000-8000-0000000000aa"})"));
  json::Value view;
  for (int poll = 0; poll < 3; ++poll) view = ok(invoke.ask("poll_wechat_login"));
  EXPECT_EQ(view["loginState"], "error") << view.dump();
  EXPECT_EQ(view["errorCode"], "ACCOUNT_INVALID_RESPONSE");
  EXPECT_EQ(view["authState"], "signedOut");
  EXPECT_EQ(ok(invoke.ask("get_mac_snapshot"))["accountSignedIn"], false);
  EXPECT_EQ(exchanges(), 1u);
}

// Each reply the poll cannot accept ends the login with its code and leaves no session to poll.
TEST_F(SignInInvoke, RepliesThePollCannotAcceptEndTheLogin) {
  const struct {
    const char* reply;
    const char* code;
    const char* state;
  } cases[] = {
      {R"({"status":"pending"})", "ACCOUNT_INVALID_RESPONSE", "error"},
      {R"({"status":"AUTHORIZED"})", "ACCOUNT_INVALID_RESPONSE", "error"},
      {R"({"status":"PENDING","status":"PENDING"})", "ACCOUNT_INVALID_RESPONSE", "error"},
      {R"({"status":"FAILED","errorCode":"WECHAT_LOGIN_EXPIRED"})", "WECHAT_LOGIN_EXPIRED", "expired"},
      {R"({"status":"FAILED","errorCode":"SOMETHING_ELSE"})", "WECHAT_LOGIN_FAILED", "error"},
  };
  testing::LineTool invoke(tool());
  for (const auto& c : cases) {
    static_cast<void>(invoke.ask("start_wechat_login"));
    EXPECT_EQ(ok(invoke.ask("poll_wechat_login"))["loginState"], "pending");
    std::string path;
    for (const auto& request : service.requests())
      if (request.method == "GET" && request.path.starts_with("/v1/auth/wechat/login-sessions/")) path = request.path;
    service.script("GET", path, Reply::json(200, c.reply));
    const json::Value view = ok(invoke.ask("poll_wechat_login"));
    EXPECT_EQ(view["loginState"], c.state) << c.reply << " " << view.dump();
    EXPECT_EQ(view["errorCode"], c.code) << c.reply;
    const auto polls = service.count("GET", path);
    EXPECT_EQ(ok(invoke.ask("poll_wechat_login"))["loginState"], c.state);
    EXPECT_EQ(service.count("GET", path), polls) << "no session is left to poll";
  }
  EXPECT_EQ(exchanges(), 0u);
}

TEST_F(SignInInvoke, AnAuthorisationUrlFailingItsRuleEndsTheStart) {
  testing::LineTool invoke(tool());
  service.script("POST", "/v1/auth/wechat/login-sessions",
                 Reply::json(200, json::Value{{"loginSessionId", "6b0c2d1e-8f3a-4b5c-9d6e-7f8091a2b3c4"},
                                              {"authorizationUrl", "https://elsewhere.example/connect/qrconnect"},
                                              {"expiresAt", "2099-01-01T00:00:00Z"}}
                                      .dump()));
  EXPECT_EQ(invoke.ask("start_wechat_login"), R"({"error":"ACCOUNT_INVALID_RESPONSE"})");
  const json::Value view = ok(invoke.ask("get_account_state"));
  EXPECT_EQ(view["loginState"], "error");
  EXPECT_EQ(view["errorCode"], "ACCOUNT_INVALID_RESPONSE");
}

TEST_F(SignInInvoke, ACancelEndsThePendingLoginAndItsPollsSendNothing) {
  testing::LineTool invoke(tool());
  static_cast<void>(invoke.ask("start_wechat_login"));
  EXPECT_EQ(invoke.ask("cancel_wechat_login"), R"({"ok":null})");
  const json::Value view = ok(invoke.ask("poll_wechat_login"));
  EXPECT_EQ(view["loginState"], "cancelled");
  EXPECT_EQ(view["loginExpiresAt"], nullptr);
  EXPECT_EQ(service.count("GET", session_path()), 0u);
  // A cancel with nothing running answers null and changes no state.
  EXPECT_EQ(invoke.ask("cancel_wechat_login"), R"({"ok":null})");
  EXPECT_EQ(ok(invoke.ask("get_account_state"))["loginState"], "cancelled");
}

// Without a window shell Apple's page cannot be shown: the attempt ends at once, after the pending
// WeChat login it replaced was cancelled, and nothing is exchanged.
TEST_F(SignInInvoke, AnAppleStartWithoutAWindowEndsUnavailableAfterCancellingTheWechatLogin) {
  testing::LineTool invoke(tool());
  static_cast<void>(invoke.ask("start_wechat_login"));
  EXPECT_EQ(invoke.ask("start_apple_login"), R"({"error":"APPLE_LOGIN_UNAVAILABLE"})");
  const json::Value view = ok(invoke.ask("get_account_state"));
  EXPECT_EQ(view["loginProvider"], "apple") << view.dump();
  EXPECT_EQ(view["loginState"], "error");
  EXPECT_EQ(view["errorCode"], "APPLE_LOGIN_UNAVAILABLE");
  EXPECT_EQ(service.count("POST", "/v1/auth/apple/login-sessions"), 1u);
  EXPECT_EQ(exchanges(), 0u);
  // The WeChat session it replaced is no longer polled.
  EXPECT_EQ(ok(invoke.ask("poll_wechat_login"))["loginState"], "error");
  EXPECT_EQ(service.count("GET", session_path()), 0u);
}

class SecretServiceSignInInvoke : public SignInInvoke {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
  }
  void TearDown() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      platform::make_secret_service_keychain()->remove(platform::kAccountRefreshItem);
  }
};

TEST_F(SecretServiceSignInInvoke, TheSignedInSessionIsKeptForTheNextStart) {
  const std::vector<std::string> keychain = {"--keychain", "secret-service"};
  {
    testing::LineTool invoke(tool(keychain));
    static_cast<void>(invoke.ask("start_wechat_login"));
    json::Value view;
    for (int poll = 0; poll < 3; ++poll) view = ok(invoke.ask("poll_wechat_login"));
    ASSERT_EQ(view["authState"], "signedIn") << view.dump();
  }
  const auto refreshes = service.count("POST", "/v1/auth/refresh");
  testing::LineTool invoke(tool(keychain));
  EXPECT_EQ(ok(invoke.ask("get_account_state"))["authState"], "signedIn");
  EXPECT_EQ(service.count("POST", "/v1/auth/refresh"), refreshes + 1) << "the next start renewed the stored session";
}

}  // namespace
}  // namespace quorvel
