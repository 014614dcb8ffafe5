// The WeChat sign-in's flow on the service client against the fake service over loopback TLS, where
// its steps overlap: a cancel, a sign-out or a second start while a request of the flow is held on
// the network, and a session whose expiry has passed on the client's clock.
#include "src/account/wechat_login.hpp"

#include <gtest/gtest.h>

#include "src/runtime/clock.hpp"
#include "src/runtime/runtime.hpp"
#include "tests/support/account_fixture.hpp"
#include "tests/support/eventually.hpp"

namespace quorvel::testing {
namespace {

using fakes::Reply;
using namespace std::chrono_literals;

class WechatLoginTest : public AccountTest {
 protected:
  static account::AccountView view_of_clocked(const GatewayClient& other) { return account::view_of(other); }
  std::string session_path() const {
    for (const auto& request : service.requests())
      if (request.method == "GET" && request.path.starts_with("/v1/auth/wechat/login-sessions/")) return request.path;
    return {};
  }
  account::WechatPoll poll() { return run(account::poll_wechat_login(client)); }
  runtime::Runtime background;
};

TEST_F(WechatLoginTest, ACancelDuringTheExchangeDropsItsSessionUnstored) {
  static_cast<void>(run(account::begin_wechat_login(client)));
  EXPECT_EQ(poll().view.loginState, "pending");
  EXPECT_EQ(poll().view.loginState, "pending");
  Reply held = Reply::own();
  held.held = true;
  service.script("POST", "/v1/auth/exchange", held);
  auto polling = background.spawn(fakes::as_task(account::poll_wechat_login(client)));
  ASSERT_TRUE(eventually([&] { return count("POST", "/v1/auth/exchange") == 1; }));
  account::cancel_login(client);
  service.release_held();
  const account::WechatPoll dropped = polling.join_blocking();
  EXPECT_EQ(dropped.view.loginState, "cancelled");
  EXPECT_EQ(view().authState, "signedOut");
  EXPECT_FALSE(stored_session()) << "nothing reaches the keychain";
  EXPECT_FALSE(client.cached_profile());
  EXPECT_FALSE(client.cached_account_token());
}

TEST_F(WechatLoginTest, ASignOutDuringAPollKeepsItsTokensOut) {
  sign_in();
  static_cast<void>(run(account::begin_wechat_login(client)));
  EXPECT_EQ(poll().view.loginState, "pending");
  EXPECT_EQ(poll().view.loginState, "pending");
  Reply held = Reply::own();
  held.held = true;
  service.script("GET", session_path(), held);
  auto polling = background.spawn(fakes::as_task(account::poll_wechat_login(client)));
  ASSERT_TRUE(eventually([&] { return count("GET", session_path()) == 3; }));
  run(account::logout(client));
  service.release_held();
  EXPECT_EQ(polling.join_blocking().view.loginState, "idle");
  EXPECT_EQ(view().authState, "signedOut");
  EXPECT_EQ(count("POST", "/v1/auth/exchange"), 0u) << "the changed identity sends no exchange";
  EXPECT_FALSE(stored_session());
}

TEST_F(WechatLoginTest, ASecondStartWhileTheFirstCreatesIsBusyAndACancelDropsTheFirst) {
  Reply held = Reply::own();
  held.held = true;
  service.script("POST", "/v1/auth/wechat/login-sessions", held);
  auto first = background.spawn(fakes::as_task(account::begin_wechat_login(client)));
  ASSERT_TRUE(eventually([&] { return count("POST", "/v1/auth/wechat/login-sessions") == 1; }));
  EXPECT_EQ(view().loginState, "creating");
  EXPECT_EQ(code_of(account::begin_wechat_login(client)), "ACCOUNT_BUSY");
  // A poll meanwhile answers the view as it is, sending nothing.
  EXPECT_EQ(poll().view.loginState, "creating");
  account::cancel_login(client);
  service.release_held();
  EXPECT_EQ(testing::code_of([&] { static_cast<void>(first.join_blocking()); }), "LOGIN_CANCELLED");
  EXPECT_EQ(view().loginState, "cancelled");
  EXPECT_EQ(view().loginExpiresAt, std::nullopt);
}

TEST_F(WechatLoginTest, APendingSessionIsReusedUntilItsExpiryThenAPollEndsItWithoutARequest) {
  const auto clock = std::make_shared<runtime::ManualClock>(std::chrono::system_clock::now());
  GatewayConfig config = patient_config(service.origin(), {ca.certificate_pem()});
  config.clock = clock;
  const GatewayClient clocked(config, cache, GatewayClient::load_credentials(*cache),
                              std::make_shared<account::AccountRuntime>());
  const auto created = run(account::begin_wechat_login(clocked));
  EXPECT_EQ(run(account::begin_wechat_login(clocked)).login_session_id, created.login_session_id);
  EXPECT_EQ(count("POST", "/v1/auth/wechat/login-sessions"), 1u);
  clock->advance(6min);  // past the fake's five minutes
  const account::WechatPoll ended = run(account::poll_wechat_login(clocked));
  EXPECT_EQ(ended.view.loginState, "expired");
  EXPECT_EQ(ended.view.errorCode, "WECHAT_LOGIN_EXPIRED");
  EXPECT_EQ(ended.view.loginExpiresAt, created.expires_at) << "the ended session's expiry stays shown";
  EXPECT_EQ(session_path(), "") << "no poll was sent";
  // Past its expiry a start asks for a new session, which on this clock has expired already.
  EXPECT_EQ(code_of(account::begin_wechat_login(clocked)), "ACCOUNT_INVALID_RESPONSE");
  EXPECT_EQ(count("POST", "/v1/auth/wechat/login-sessions"), 2u);
  EXPECT_EQ(view_of_clocked(clocked).loginState, "error");
}

}  // namespace
}  // namespace quorvel::testing
