// The account's commands in the application's context against the fake service over loopback TLS:
// their answers, what each publishes to the state Snapshot, the cancel of a running sign-in, and the
// outcomes a keychain that refuses a deletion leaves.
#include <gtest/gtest.h>

#include "src/account/runtime.hpp"
#include "src/app/app_context.hpp"
#include "src/app/commands/account_commands.hpp"
#include "src/app/invoke.hpp"
#include "src/platform/keychain.hpp"
#include "tests/fakes/fake_service.hpp"
#include "tests/support/answer_text.hpp"
#include "tests/support/app_fakes.hpp"
#include "tests/support/gateway_fixture.hpp"

namespace quorvel {
namespace {

using fakes::Reply;
using platform::MemoryKeychain;

class AccountCommandsTest : public testing::AppStoreTest {
 protected:
  AccountCommandsTest() {
    AppParts parts = app_parts();
    parts.gateway.emplace(testing::patient_config(service.origin(), {ca.certificate_pem()}), credentials,
                          GatewayClient::load_credentials(*credentials), testing::new_account_runtime());
    app = std::make_unique<AppContext>(std::move(parts));
    broadcast =
        testing::AppTest::install(app->session_state.broadcast, std::make_unique<testing::RecordingBroadcast>());
    account_commands::register_account_commands(registry);
  }

  std::string call(std::string_view command) { return testing::answer_text(invoker().invoke(command, "{}")); }
  commands::Invoker invoker() { return commands::Invoker(registry, app.get()); }

  // A session stored as a sign-in leaves it, then restored by the command the page retries with.
  void sign_in() {
    const std::string token = service.create_account_session();
    keychain->put_item(platform::kAccountRefreshItem, std::vector<std::uint8_t>(token.begin(), token.end()));
    ASSERT_TRUE(call("refresh_account").starts_with(R"(ok {"authState":"signedIn")"));
  }
  const Snapshot& published() const { return broadcast->snapshots.back(); }
  account::AccountView view() const { return account::view_of(app->gateway); }

  fakes::TestCa ca = fakes::TestCa::create();
  fakes::FakeService service{fakes::FakeServiceOptions{ca.issue({"127.0.0.1"})}};
  std::unique_ptr<AppContext> app;
  testing::RecordingBroadcast* broadcast = nullptr;
  commands::CommandRegistry registry;
};

TEST_F(AccountCommandsTest, AFreshStartAnswersTheSignedOutView) {
  EXPECT_EQ(call("get_account_state"),
            R"(ok {"authState":"signedOut","displayName":null,"accountId":null,"avatarDataUrl":null,)"
            R"("loginState":"idle","loginProvider":null,"loginExpiresAt":null,"errorCode":null,)"
            R"("membershipState":"unavailable","membership":null,"usageState":"unavailable","usage":null,)"
            R"("payment":{"state":"","prices":[],"plan":null,"amountFen":null,"currency":null,"billingCycle":null,)"
            R"("expiresAt":null,"qrDataUrl":null,"errorCode":null,"paidUpgradeEnabled":false,"upgradeQuote":null}})");
  EXPECT_EQ(call("get_account_avatar"), "ok null");
  EXPECT_TRUE(service.requests().empty()) << "nothing of it needs the network";
}

TEST_F(AccountCommandsTest, RefreshRestoresWhileSignedOutAndPublishesTheAccount) {
  EXPECT_EQ(call("refresh_account"), "ok " + json::write(account::to_json(account::AccountView{})));
  EXPECT_EQ(service.requests().size(), 1u) << "with nothing stored, only the bootstrap";
  sign_in();
  EXPECT_TRUE(published().account_signed_in);
  EXPECT_EQ(published().account_display_name, "Test User");
  EXPECT_FALSE(published().error_code);
  EXPECT_EQ(view().membershipState, "loaded");
  // Signed in, it refreshes the details only; a failure there answers its code, publishes nothing
  // and keeps the session.
  const auto snapshots = broadcast->snapshots.size();
  const auto refreshes = service.count("POST", "/v1/auth/refresh");
  nlohmann::json off = nlohmann::json::parse(fakes::default_bootstrap_json());
  off["features"]["account"] = false;
  service.set_bootstrap(off.dump());
  EXPECT_EQ(call("refresh_account"), R"(error "ACCOUNT_DISABLED")");
  EXPECT_EQ(broadcast->snapshots.size(), snapshots);
  EXPECT_EQ(view().authState, "signedIn");
  service.set_bootstrap(fakes::default_bootstrap_json());
  service.script("GET", "/v1/me/usage", Reply::json(503, "{}"));
  const std::string refreshed = call("refresh_account");
  EXPECT_NE(refreshed.find(R"("membershipState":"loaded")"), std::string::npos) << refreshed;
  EXPECT_NE(refreshed.find(R"("usageState":"unavailable","usage":null)"), std::string::npos) << refreshed;
  EXPECT_EQ(service.count("POST", "/v1/auth/refresh"), refreshes);
}

TEST_F(AccountCommandsTest, SignOutPublishesTheSignedOutState) {
  sign_in();
  EXPECT_EQ(call("logout_account"), "ok null");
  EXPECT_FALSE(published().account_signed_in);
  EXPECT_FALSE(published().account_display_name);
  EXPECT_EQ(service.count("POST", "/v1/auth/logout"), 1u);
  EXPECT_FALSE(keychain->item(platform::kAccountRefreshItem));

  sign_in();
  keychain->fail(MemoryKeychain::Op::Remove, platform::keychain_status::kNotAvailable);
  EXPECT_EQ(call("logout_account"), R"(error "ACCOUNT_KEYCHAIN_DELETE_FAILED")");
  EXPECT_EQ(view().authState, "authFailed");
  EXPECT_EQ(view().errorCode, "ACCOUNT_KEYCHAIN_DELETE_FAILED");
  EXPECT_FALSE(published().account_signed_in);
}

TEST_F(AccountCommandsTest, AccountActionsCancelASignInAndPublishTheirOutcome) {
  struct Case {
    std::string_view command;
    std::string method;
    std::string path;
  };
  const Case actions[] = {{"delete_account", "DELETE", "/v1/me"}, {"logout_all", "POST", "/v1/auth/logout-all"}};
  for (const auto& c : actions) {
    // Signed out: refused, the code published, a running sign-in cancelled all the same.
    {
      account::AccountRuntime& runtime = account::runtime_of(app->gateway);
      MutexLock hold(runtime.lock());
      runtime.pending_wechat = account::WechatLoginSession{};
      runtime.view.loginState = "pending";
    }
    EXPECT_EQ(call(c.command), R"(error "ACCOUNT_REQUIRED")") << c.command;
    EXPECT_EQ(published().error_code, "ACCOUNT_REQUIRED");
    EXPECT_EQ(view().loginState, "cancelled");

    sign_in();
    service.script(c.method, c.path, Reply::json(409, R"({"error":{"code":"ACCOUNT_LINK_CONFLICT"}})"));
    EXPECT_EQ(call(c.command), R"(error "ACCOUNT_LINK_CONFLICT")");
    EXPECT_TRUE(published().account_signed_in);
    EXPECT_EQ(published().error_code, "ACCOUNT_LINK_CONFLICT");

    service.script(c.method, c.path, Reply::json(401, "{}"));
    EXPECT_EQ(call(c.command), R"(error "AUTH_EXPIRED")");
    EXPECT_FALSE(published().account_signed_in) << "the refused token was the current one";
    EXPECT_EQ(published().error_code, "AUTH_EXPIRED");

    sign_in();
    keychain->fail(MemoryKeychain::Op::Remove, platform::keychain_status::kNotAvailable);
    EXPECT_EQ(call(c.command), R"(error "ACCOUNT_KEYCHAIN_DELETE_FAILED")");
    EXPECT_EQ(view().authState, "signedOut");
    EXPECT_FALSE(published().account_signed_in);
    EXPECT_EQ(published().error_code, "ACCOUNT_KEYCHAIN_DELETE_FAILED");
    keychain->fail(MemoryKeychain::Op::Remove, std::nullopt);

    sign_in();
    EXPECT_EQ(call(c.command), "ok null");
    EXPECT_FALSE(published().account_signed_in);
    EXPECT_FALSE(published().error_code);
    EXPECT_EQ(service.count(c.method, c.path), 4u) << c.command << ": one attempt each";
  }
}

TEST_F(AccountCommandsTest, TheSummaryPublishesItsFailureBeforeItAnswers) {
  sign_in();
  EXPECT_TRUE(call("get_commercial_summary").starts_with(R"(ok {"membership":{"plan":"BASIC")"));
  service.script("GET", "/v1/me/membership", Reply::json(200, "{}"));
  EXPECT_EQ(call("get_commercial_summary"), R"(error "NETWORK_REQUEST_FAILED")");
  EXPECT_EQ(published().error_code, "NETWORK_REQUEST_FAILED");
  EXPECT_TRUE(published().account_signed_in);
}

TEST_F(AccountCommandsTest, TheCatalogueAnswersSignedOut) {
  EXPECT_TRUE(call("get_membership_catalog").starts_with(R"(ok {"plans":[{"code":"BASIC")"));
  service.script("GET", "/v1/plans", Reply::json(503, "{}"));
  EXPECT_EQ(call("get_membership_catalog"), R"(error "ACCOUNT_SERVICE_UNAVAILABLE")");
}

}  // namespace
}  // namespace quorvel
