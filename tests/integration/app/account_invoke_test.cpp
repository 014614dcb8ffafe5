// The account through quorvel-invoke, the program's own start-up in a real process against the
// fake service over loopback TLS: the stored session restored before the first command, the
// commands' answers, the signed-in state the dictation start reads, and (in the private Secret
// Service of with_secret_service.sh) the session kept across restarts and a dictation on the
// service's route started for the restored user.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "src/gateway/request_errors.hpp"
#include "src/platform/keychain.hpp"
#include "tests/fakes/fake_service.hpp"
#include "tests/fakes/test_ca.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tool_run.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using fakes::Reply;

// Fixture that gives each test its own certificate authority, fake service and folder. The tools
// are locals of the test bodies, so they are destroyed before the service they talk to.
class AccountInvoke : public ::testing::Test {
 protected:
  // quorvel-invoke on the test's data folder, with a session the service accepts when asked for; its
  // keys in memory unless the options name a keychain.
  testing::ToolCall tool(bool with_session, std::vector<std::string> options = {"--keychain", "memory"}) {
    // The temporary stream closes at the end of this statement, so the whole certificate is on
    // disk before a tool is started with its path.
    std::ofstream(ca_file()) << ca.certificate_pem();
    // The data folder is the same for each call within one test, which lets a second tool stand
    // for a restart of the first.
    testing::ToolCall call{
        QUORVEL_INVOKE_SERVICE,
        {"--data-dir", (scratch.path() / "data").string()},
        {"QUORVEL_INVOKE_SERVICE_ORIGIN=" + service.origin(), "QUORVEL_INVOKE_EXTRA_CA=" + ca_file().string()},
        {"DISPLAY"},
        {}};
    call.args.insert(call.args.end(), options.begin(), options.end());
    // Each call with a session creates a new one at the service. Without it the variable is not
    // set, so a signed-in state can then come only from the keychain.
    if (with_session) call.set_env.push_back("QUORVEL_INVOKE_ACCOUNT_SESSION=" + service.create_account_session());
    return call;
  }
  std::filesystem::path ca_file() const { return scratch.path() / "ca.pem"; }

  // Text that is not JSON throws here, which ends the test as failed.
  static nlohmann::json parsed(const std::string& line) { return nlohmann::json::parse(line); }

  // Declared before the service, whose initializer issues its certificate from this authority.
  fakes::TestCa ca = fakes::TestCa::create();
  fakes::FakeService service{fakes::FakeServiceOptions{ca.issue({"127.0.0.1"})}};
  testing::TempDir scratch;
};

TEST_F(AccountInvoke, TheStartUpRestoresTheStoredSessionBeforeTheFirstCommand) {
  testing::LineTool invoke(tool(true));
  // Asked once, without polling: the restore must be complete when the first command is answered,
  // not merely begun.
  const auto state = parsed(invoke.ask("get_account_state"));
  EXPECT_EQ(state["ok"]["authState"], "signedIn") << state.dump();
  EXPECT_EQ(state["ok"]["displayName"], "Test User");
  EXPECT_EQ(state["ok"]["accountId"], fakes::kFakeAccountId);
  EXPECT_EQ(state["ok"]["membershipState"], "loaded");
  EXPECT_EQ(state["ok"]["membership"]["plan"], "BASIC");
  EXPECT_EQ(state["ok"]["usage"]["usage"]["managedTextRequests"]["used"], 3);
  const auto snapshot = parsed(invoke.ask("get_mac_snapshot"));
  EXPECT_EQ(snapshot["ok"]["accountSignedIn"], true) << snapshot.dump();
  EXPECT_EQ(snapshot["ok"]["accountDisplayName"], "Test User");
  // One refresh and one profile request cover the start-up and both commands above, so reading the
  // state or the snapshot must not fetch again.
  EXPECT_EQ(service.count("POST", "/v1/auth/refresh"), 1u);
  EXPECT_EQ(service.count("GET", "/v1/me"), 1u);

  // A refused deletion must hand the code to the caller and leave the user signed in; only the
  // sign-out below changes the state.
  service.script("DELETE", "/v1/me", Reply::json(409, R"({"error":{"code":"ACCOUNT_LINK_CONFLICT"}})"));
  EXPECT_EQ(invoke.ask("delete_account"), R"({"error":"ACCOUNT_LINK_CONFLICT"})");
  EXPECT_EQ(parsed(invoke.ask("get_account_state"))["ok"]["authState"], "signedIn");
  EXPECT_EQ(invoke.ask("logout_all"), R"({"ok":null})");
  EXPECT_EQ(parsed(invoke.ask("get_account_state"))["ok"]["authState"], "signedOut");
  EXPECT_EQ(parsed(invoke.ask("get_mac_snapshot"))["ok"]["accountSignedIn"], false);
  // The dictation start reads the signed-in state from the account.
  EXPECT_EQ(invoke.ask("start_recording"), R"({"error":"ACCOUNT_REQUIRED"})");
  // This is the program's own answer: the same code sent by the service would come out as
  // ACCOUNT_SERVICE_UNAVAILABLE, as the next test shows.
  EXPECT_EQ(invoke.ask("delete_account"), R"({"error":"ACCOUNT_REQUIRED"})");
}

// Every code of the allow-list reaches the page as the service sent it; any other becomes the fallback.
TEST_F(AccountInvoke, TheServicesAllowListedCodesReachThePage) {
  testing::LineTool invoke(tool(true));
  // Scripts the refusal anew before each command, because a scripted reply answers one request and
  // the next would get the service's normal answer.
  const auto refused = [&](std::string_view code) {
    service.script("DELETE", "/v1/me", Reply::json(409, nlohmann::json{{"error", {{"code", code}}}}.dump()));
    return invoke.ask("delete_account");
  };
  // The loop reads the program's own list, so a code added there is covered without a change here.
  for (const std::string_view code : gateway::account::account_codes())
    EXPECT_EQ(refused(code), R"({"error":")" + std::string(code) + R"("})");
  // ACCOUNT_REQUIRED is among these although the program answers it itself: coming from the
  // service, it must not pass for a local signed-out answer.
  for (const std::string_view code : {"AUTH_EXPIRED", "ACCOUNT_REQUIRED", "order_not_found", "INTERNAL"})
    EXPECT_EQ(refused(code), R"({"error":"ACCOUNT_SERVICE_UNAVAILABLE"})") << code;
  // None of the refusals, AUTH_EXPIRED included, may end the session.
  EXPECT_EQ(parsed(invoke.ask("get_account_state"))["ok"]["authState"], "signedIn");
  // Each refusal reached the service exactly once, with no retry; the 4 are the codes of the
  // second loop.
  EXPECT_EQ(service.count("DELETE", "/v1/me"), gateway::account::account_codes().size() + 4);
}

TEST_F(AccountInvoke, NothingStoredLeavesTheAccountSignedOutAfterOnlyTheBootstrap) {
  testing::LineTool invoke(tool(false));
  // The whole text is compared, so key order and the explicit nulls are part of what is checked,
  // not only the values.
  EXPECT_EQ(
      invoke.ask("get_account_state"),
      R"({"ok":{"authState":"signedOut","displayName":null,"accountId":null,"avatarDataUrl":null,"loginState":"idle",)"
      R"("loginProvider":null,"loginExpiresAt":null,"errorCode":null,"membershipState":"unavailable","membership":null,)"
      R"("usageState":"unavailable","usage":null,"payment":{"state":"","prices":[],"plan":null,"amountFen":null,)"
      R"("currency":null,"billingCycle":null,"expiresAt":null,"qrDataUrl":null,"errorCode":null,)"
      R"("paidUpgradeEnabled":false,"upgradeQuote":null}}})");
  // Looked at before the commands below, whose own requests would otherwise count against the
  // start-up.
  for (const auto& request : service.requests())
    EXPECT_TRUE(request.path == "/v1/desktop/bootstrap") << request.method << " " << request.path;
  EXPECT_TRUE(parsed(invoke.ask("get_membership_catalog"))["ok"]["plans"].is_array());
  EXPECT_EQ(invoke.ask("get_account_avatar"), R"({"ok":null})");
  EXPECT_EQ(invoke.ask("start_recording"), R"({"error":"ACCOUNT_REQUIRED"})");
}

TEST_F(AccountInvoke, ARefusedProfileAtTheStartUpLeavesARetry) {
  // Scripted before the tool exists, because the start-up itself makes this request.
  service.script("GET", "/v1/me", Reply::json(500, R"({"error":{"code":"ACCOUNT_SERVICE_UNAVAILABLE"}})"));
  testing::LineTool invoke(tool(true));
  const auto state = parsed(invoke.ask("get_account_state"));
  // A failed restore is kept apart from being signed out: the dictation start then answers
  // ACCOUNT_RESTORE_REQUIRED instead of ACCOUNT_REQUIRED.
  EXPECT_EQ(state["ok"]["authState"], "authFailed");
  EXPECT_EQ(state["ok"]["errorCode"], "ACCOUNT_SERVICE_UNAVAILABLE");
  EXPECT_EQ(invoke.ask("start_recording"), R"({"error":"ACCOUNT_RESTORE_REQUIRED"})");
  // The scripted 500 was used up by the start-up, so this retry gets the normal profile and signs
  // in without a new session.
  EXPECT_EQ(parsed(invoke.ask("refresh_account"))["ok"]["authState"], "signedIn");
}

// The same fixture for tests that keep the session in a real keyring, which needs a session bus.
class SecretServiceAccountInvoke : public AccountInvoke {
 protected:
  // Skipping here keeps the test body from running, but googletest still calls TearDown.
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
  }
  // The keyring outlives the test: the session stored here is not left to the next one.
  void TearDown() override {
    // Tested again because TearDown also runs after a skip, when there is no bus to reach the
    // keyring through.
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      platform::make_secret_service_keychain()->remove(platform::kAccountRefreshItem);
  }
};

// Three starts share one folder and one keyring; only the first is handed a session, so the later
// two depend on what the keyring holds.
TEST_F(SecretServiceAccountInvoke, TheSessionOutlivesARestartUntilTheUserSignsOut) {
  const std::vector<std::string> keychain = {"--keychain", "secret-service"};
  {
    // The block ends this tool before the next one starts, so the two never use the stored session
    // at the same time.
    testing::LineTool invoke(tool(true, keychain));
    EXPECT_EQ(parsed(invoke.ask("get_account_state"))["ok"]["authState"], "signedIn");
  }
  {
    // The next start finds the rotated session the last one stored.
    testing::LineTool invoke(tool(false, keychain));
    EXPECT_EQ(parsed(invoke.ask("get_account_state"))["ok"]["authState"], "signedIn");
    EXPECT_EQ(parsed(invoke.ask("get_mac_snapshot"))["ok"]["accountSignedIn"], true);
    // Signing out must also remove the stored item; the third start below would otherwise sign in
    // again.
    EXPECT_EQ(invoke.ask("logout_account"), R"({"ok":null})");
  }
  const auto refreshes = service.count("POST", "/v1/auth/refresh");
  // One refresh for each of the two starts that had a session: the first from the environment, the
  // second from the keyring.
  EXPECT_EQ(refreshes, 2u);
  testing::LineTool invoke(tool(false, keychain));
  EXPECT_EQ(parsed(invoke.ask("get_account_state"))["ok"]["authState"], "signedOut");
  EXPECT_EQ(service.count("POST", "/v1/auth/refresh"), refreshes) << "nothing stored any more";
}

TEST_F(SecretServiceAccountInvoke, ADictationOnTheServiceRouteStartsForTheRestoredUser) {
  testing::TempDir pulse_dir;
  testing::PulseServer pulse(pulse_dir.path());
  pulse.add_microphone("desk", "s16le", 48'000, 1, "Desk");
  testing::ToolCall call = tool(true, {"--keychain", "secret-service"});
  // The sound server's variables must be in the call before the tool is built from it, or the
  // recording would not find the microphone added above.
  for (const auto& variable : pulse.environment()) call.set_env.push_back(variable);
  testing::LineTool invoke(call, scratch.path() / "stderr.txt");
  EXPECT_EQ(invoke.ask("start_recording"), R"({"ok":null})");
  // The command's answer does not wait for the stream, so this polls. The size is checked first so
  // that index 0 is not read from an empty list, and the assertion stops the test before the lines
  // below index it.
  ASSERT_TRUE(
      testing::eventually([&] { return service.streams().size() == 1 && !service.streams()[0].start.empty(); }));
  EXPECT_EQ(nlohmann::json::parse(service.streams()[0].start)["type"], "start");
  EXPECT_EQ(invoke.ask("stop_recording"), R"({"ok":null})");
  // The finish arrives after the answer to the stop, so it is polled for as well.
  EXPECT_TRUE(testing::eventually([&] { return service.streams()[0].finish.has_value(); }));
}

}  // namespace
}  // namespace quorvel
