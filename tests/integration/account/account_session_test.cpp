// The account session against the fake service over loopback TLS: the restoration from the stored
// refresh token and its failures, the sign-out, and the account actions (sign out everywhere,
// delete the account) with their 401, refusal and keychain outcomes.
#include <gtest/gtest.h>

#include <thread>

#include "src/account/gate.hpp"
#include "src/account/summaries.hpp"
#include "src/runtime/runtime.hpp"
#include "tests/support/account_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"

namespace quorvel::testing {
namespace {

using fakes::Reply;
using platform::MemoryKeychain;

// These tests take the account session through its life: restored from the refresh token in the
// keychain, refreshed, signed out, or ended by an account action. Each one prepares the in-memory
// keychain and scripts the service, runs one operation, then checks that four places agree: the
// account view, the tokens cached in the client, the stored item and the requests the service saw.
// The main distinction is between endings that delete the stored session and show signedOut, and
// failures that keep it for a retry and show authFailed. Tests of overlapping operations hold a
// reply at the service, act while it is pending and then release it.
TEST_F(AccountTest, ARestoredSessionIsSignedInWithItsDetails) {
  store_session();
  EXPECT_TRUE(run(account::restore_account(client)));
  const auto restored = view();
  EXPECT_EQ(restored.authState, "signedIn");
  EXPECT_EQ(restored.displayName, "Test User");
  EXPECT_EQ(restored.accountId, fakes::kFakeAccountId);
  EXPECT_EQ(restored.membershipState, "loaded");
  EXPECT_EQ(restored.usageState, "loaded");
  EXPECT_EQ(restored.membership->plan, "BASIC");
  EXPECT_FALSE(restored.errorCode);
  EXPECT_NO_THROW(account_access::require_account(client));
  const auto profile = requests_to("GET", "/v1/me");
  ASSERT_EQ(profile.size(), 1u);
  EXPECT_EQ(fakes::bearer_of(profile[0]), client.cached_account_token());
  // The rotated refresh token replaced the stored one, which the service no longer takes.
  EXPECT_TRUE(service.accepts_account_token(*stored_session()));
}

TEST_F(AccountTest, NothingStoredAsksOnlyTheBootstrap) {
  EXPECT_FALSE(run(account::restore_account(client)));
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].path, "/v1/desktop/bootstrap");
  EXPECT_EQ(view().authState, "signedOut");
  // The qualified testing::code_of takes a callable, for functions that throw directly. The
  // unqualified one is given the same kind of operation that run() takes.
  EXPECT_EQ(testing::code_of([&] { account_access::require_account(client); }), "ACCOUNT_REQUIRED");
}

TEST_F(AccountTest, AnUnreadableStoredSessionIsDeleted) {
  // An empty item and one that is not valid UTF-8, since the bytes 0xff and 0xfe never occur in
  // it. The item is put back in each round because the round before deleted it.
  for (const std::vector<std::uint8_t>& bytes : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0xff, 0xfe}}) {
    keychain->put_item(platform::kAccountRefreshItem, bytes);
    EXPECT_FALSE(run(account::restore_account(client)));
    EXPECT_FALSE(stored_session());
    EXPECT_EQ(view().authState, "signedOut");
  }
  // Neither value may be sent as a token, so the service sees no refresh at all.
  EXPECT_EQ(count("POST", "/v1/auth/refresh"), 0u);
}

TEST_F(AccountTest, AccountsSwitchedOffRestoreNothing) {
  store_session();
  // Starts from the default bootstrap and turns one feature off, so nothing else can explain the
  // missing restoration.
  nlohmann::json bootstrap = nlohmann::json::parse(fakes::default_bootstrap_json());
  bootstrap["features"]["account"] = false;
  service.set_bootstrap(bootstrap.dump());
  EXPECT_FALSE(run(account::restore_account(client)));
  EXPECT_EQ(count("POST", "/v1/auth/refresh"), 0u);
  // The switch is not a sign-out: the item stays and can still be restored once accounts are on
  // again.
  EXPECT_TRUE(stored_session());
}

TEST_F(AccountTest, AFailedProfileKeepsTheStoredSessionForARetry) {
  store_session();
  // The refresh before this profile request succeeds, so the failure comes when the client already
  // holds a new access token.
  service.script("GET", "/v1/me", Reply::json(500, R"({"error":{"code":"ACCOUNT_RATE_LIMITED"}})"));
  EXPECT_EQ(code_of(account::restore_account(client)), "ACCOUNT_RATE_LIMITED");
  const auto failed = view();
  EXPECT_EQ(failed.authState, "authFailed");
  EXPECT_EQ(failed.errorCode, "ACCOUNT_RATE_LIMITED");
  EXPECT_FALSE(failed.membership);
  EXPECT_EQ(failed.membershipState, "unavailable");
  EXPECT_EQ(failed.usageState, "unavailable");
  EXPECT_FALSE(client.cached_profile());
  // The access token won by the refresh is dropped along with the profile, so no half-restored
  // session can be used for requests.
  EXPECT_FALSE(client.cached_account_token());
  ASSERT_TRUE(stored_session());
  // Differs from the ACCOUNT_REQUIRED given when nothing is stored: here a session exists and
  // needs another restoration, not a new sign-in.
  EXPECT_EQ(testing::code_of([&] { account_access::require_account(client); }), "ACCOUNT_RESTORE_REQUIRED");
  // The retry restores from the same item.
  EXPECT_TRUE(run(account::restore_account(client)));
  EXPECT_EQ(view().authState, "signedIn");
}

TEST_F(AccountTest, AProfileRefusedTwiceEndsTheSession) {
  store_session();
  // Two 401s are needed to get here, because the first is answered by a refresh and a repeat. A
  // single one would be recovered from.
  service.script("GET", "/v1/me", Reply::json(401, "{}"), 2);
  EXPECT_EQ(code_of(account::restore_account(client)), "AUTH_EXPIRED");
  EXPECT_EQ(view().authState, "signedOut");
  EXPECT_FALSE(stored_session());
}

TEST_F(AccountTest, ARefusedRefreshTokenEndsTheSession) {
  // Readable text, unlike the bytes of the unreadable case, so it does reach the service and is
  // refused there.
  keychain->put_item(platform::kAccountRefreshItem, {'o', 'l', 'd'});
  EXPECT_EQ(code_of(account::restore_account(client)), "AUTH_REFRESH_FAILED");
  EXPECT_EQ(view().authState, "signedOut");
  EXPECT_FALSE(stored_session());
  // The refusal deleted the item, so the second half needs a new one.
  store_session();
  service.script("POST", "/v1/auth/refresh", Reply::json(503, "{}"));
  // A refused token and an unavailable service give the same code. What tells them apart is the
  // view and whether the stored item is still there.
  EXPECT_EQ(code_of(account::restore_account(client)), "AUTH_REFRESH_FAILED");
  EXPECT_EQ(view().authState, "authFailed");
  EXPECT_EQ(view().errorCode, "AUTH_REFRESH_FAILED");
  EXPECT_TRUE(stored_session()) << "an unavailable service does not end the session";
}

TEST_F(AccountTest, TwoRestorationsAtOnceSendOneSetOfRequests) {
  store_session();
  // The service's own answer, kept back until release_held(), so that the refresh stays in
  // progress for as long as the test needs.
  Reply held = Reply::own();
  held.held = true;
  service.script("POST", "/v1/auth/refresh", held);
  runtime::Runtime background;
  auto first = background.spawn(fakes::as_task(account::restore_account(client)));
  // Waits until the refresh has reached the service. Without this the second restoration might
  // start first and the test would depend on timing.
  ASSERT_TRUE(eventually([&] { return count("POST", "/v1/auth/refresh") == 1; }));
  EXPECT_EQ(view().authState, "refreshing");
  // Must return false without waiting for the first one: the reply is released on the next line,
  // so a call that waited here would never finish.
  EXPECT_FALSE(run(account::restore_account(client)));
  service.release_held();
  EXPECT_TRUE(first.join_blocking());
  EXPECT_EQ(count("POST", "/v1/auth/refresh"), 1u);
  EXPECT_EQ(count("GET", "/v1/me"), 1u);
  EXPECT_EQ(view().authState, "signedIn");
}

TEST_F(AccountTest, WhileTheRestorationReadsTheProfileTheMembershipIsLoading) {
  runtime::Runtime background;
  auto restoring = restore_with_the_profile_held(background);
  // Once the profile request is seen, the refresh is over and the profile is still outstanding,
  // which is the moment to look at the view.
  ASSERT_TRUE(eventually([&] { return count("GET", "/v1/me") == 1; }));
  const auto restoring_view = view();
  // The refreshed token alone makes the account signed in. The details follow, and until then they
  // are loading rather than unavailable.
  EXPECT_EQ(restoring_view.authState, "signedIn");
  EXPECT_EQ(restoring_view.membershipState, "loading");
  EXPECT_EQ(restoring_view.usageState, "loading");
  service.release_held();
  EXPECT_TRUE(restoring.join_blocking());
  EXPECT_EQ(view().membershipState, "loaded");
}

TEST_F(AccountTest, ASignOutDuringTheRestorationKeepsItsProfileOut) {
  runtime::Runtime background;
  auto restoring = restore_with_the_profile_held(background);
  ASSERT_TRUE(eventually([&] { return count("GET", "/v1/me") == 1; }));
  // The sign-out completes while the profile reply is still held, so the reply arrives for a
  // session that no longer exists.
  run(account::logout(client));
  service.release_held();
  // The overtaken restoration reports false instead of throwing, and it stops before asking for
  // the membership.
  EXPECT_FALSE(restoring.join_blocking());
  EXPECT_EQ(view().authState, "signedOut");
  EXPECT_FALSE(client.cached_profile());
  EXPECT_EQ(count("GET", "/v1/me/membership"), 0u);
}

TEST_F(AccountTest, SignOutEndsHereFirstThenTellsTheService) {
  sign_in();
  // Copied before the sign-out, which clears the cached token. The service must still be told with
  // this one.
  const std::string token = *client.cached_account_token();
  run(account::logout(client));
  EXPECT_EQ(view().authState, "signedOut");
  EXPECT_FALSE(stored_session());
  const auto sent = requests_to("POST", "/v1/auth/logout");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(fakes::bearer_of(sent[0]), token);
  EXPECT_TRUE(sent[0].body.empty());
  EXPECT_FALSE(service.accepts_account_token(token));
  // Signed out already: nothing to tell.
  run(account::logout(client));
  EXPECT_EQ(count("POST", "/v1/auth/logout"), 1u);
}

TEST_F(AccountTest, SignOutStandsWhateverTheServiceAnswers) {
  sign_in();
  // The connection breaks in place of a reply. Neither this nor the 500 below is thrown to the
  // caller, since run() would let it through and fail the test.
  service.script("POST", "/v1/auth/logout", Reply::reset());
  run(account::logout(client));
  EXPECT_EQ(view().authState, "signedOut");
  sign_in();
  service.script("POST", "/v1/auth/logout", Reply::json(500, "{}"));
  run(account::logout(client));
  EXPECT_EQ(view().authState, "signedOut");
}

TEST_F(AccountTest, ASignOutWhoseKeychainDeletionFailsSaysSo) {
  sign_in();
  // The failure lasts until it is set back to nullopt, so every removal until then fails.
  keychain->fail(MemoryKeychain::Op::Remove, platform::keychain_status::kNotAvailable);
  EXPECT_EQ(code_of(account::logout(client)), "ACCOUNT_KEYCHAIN_DELETE_FAILED");
  // Not signedOut, because the refresh token is still in the keychain and a later restoration
  // could pick it up. The service is told all the same.
  EXPECT_EQ(view().authState, "authFailed");
  EXPECT_EQ(view().errorCode, "ACCOUNT_KEYCHAIN_DELETE_FAILED");
  EXPECT_FALSE(client.cached_profile());
  EXPECT_EQ(count("POST", "/v1/auth/logout"), 1u);
  keychain->fail(MemoryKeychain::Op::Remove, std::nullopt);
  run(account::logout(client));  // the retry clears the credentials
  EXPECT_EQ(view().authState, "signedOut");
  EXPECT_FALSE(stored_session());
}

TEST_F(AccountTest, ASessionThatCannotBeStoredChangesNothing) {
  sign_in();
  const auto before = view();
  const auto token = client.cached_account_token();
  const auto stored = stored_session();
  // keychain_write is the status the keychain gives to a write, and nullopt lets the write
  // through. The other cases fail because of the reply itself.
  struct Case {
    std::string_view name;
    AccountTokenResponse reply;
    std::optional<platform::KeychainStatus> keychain_write;
    std::string_view code;
  };
  // The other replies are copies of this one with one thing changed, so each case has a single
  // cause. The different name would show in the view if a reply were partly applied.
  AccountTokenResponse valid;
  valid.accessToken = "account-access-new";
  valid.refreshToken = "account-refresh-new";
  valid.user.displayName = "Someone Else";
  AccountTokenResponse no_refresh = valid;
  no_refresh.refreshToken.clear();
  AccountTokenResponse expired = valid;
  expired.expiry.expires_at = json::Value("2001-01-01T00:00:00Z");
  const Case cases[] = {
      {"the keychain refuses the write", valid, platform::keychain_status::kNotAvailable,
       "ACCOUNT_KEYCHAIN_UNAVAILABLE"},
      {"no refresh token", no_refresh, std::nullopt, "ACCOUNT_INVALID_RESPONSE"},
      {"an access token already expired", expired, std::nullopt, "AUTH_REFRESH_FAILED"},
  };
  for (const auto& c : cases) {
    // Set in every round, also to nullopt, because the failure of the first case would otherwise
    // last into the next ones and hide their own cause.
    keychain->fail(MemoryKeychain::Op::Set, c.keychain_write);
    EXPECT_EQ(testing::code_of([&] { client.store_account(c.reply); }), c.code) << c.name;
    // Comparing the whole view as JSON catches a change in any field it writes, not just in those
    // the other checks name.
    EXPECT_EQ(json::write(account::to_json(view())), json::write(account::to_json(before))) << c.name;
    EXPECT_EQ(client.cached_account_token(), token) << c.name;
    EXPECT_EQ(client.cached_profile()->displayName, "Test User") << c.name;
    EXPECT_EQ(stored_session(), stored) << c.name;
  }
  keychain->fail(MemoryKeychain::Op::Set, std::nullopt);
}

// Whatever the session goes through, the log keeps its codes and never a token, a header value or
// a reply body.
TEST_F(AccountTest, NoTokenOrReplyBodyReachesTheLog) {
  LogCapture logs;
  // A marker put both in an error's message and in a reply that is not JSON, so finding it in the
  // log would show that a body had been written there.
  constexpr std::string_view kBodyText = "reply-body-text-9f3";
  const std::string failing =
      R"({"error":{"code":"ACCOUNT_RATE_LIMITED","message":")" + std::string(kBodyText) + R"("}})";
  // The list starts with the stored refresh token. The rotated one is added further down, and the
  // bearers and refresh tokens sent are gathered from the requests at the end.
  std::vector<std::string> secrets{store_session()};
  service.script("GET", "/v1/me", Reply::json(500, failing));
  EXPECT_EQ(code_of(account::restore_account(client)), "ACCOUNT_RATE_LIMITED");
  EXPECT_TRUE(run(account::restore_account(client)));
  // One 401 brings a refresh and a repeat into the run, and the usage reply brings in a body that
  // cannot be parsed. Neither may throw out of refresh_account_details.
  service.script("GET", "/v1/me/membership", Reply::json(401, failing));
  service.script("GET", "/v1/me/usage", Reply::json(200, std::string(kBodyText)));
  run(account::refresh_account_details(client));
  secrets.push_back(*stored_session());
  service.script("DELETE", "/v1/me", Reply::json(409, failing));
  EXPECT_EQ(code_of(account::account_action(client, "DELETE", "/v1/me")), "ACCOUNT_RATE_LIMITED");
  service.script("POST", "/v1/auth/logout", Reply::json(500, failing));
  run(account::logout(client));

  // Reading the secrets from what was really sent also covers tokens that were current for a short
  // while and have since been replaced.
  for (const auto& request : service.requests()) {
    if (const auto bearer = fakes::bearer_of(request)) secrets.push_back(*bearer);
    if (request.body.empty()) continue;
    const json::Value body = json::parse(request.body);
    for (const char* key : {"refreshToken", "refresh_token"})
      if (body.is_object() && body.contains(key) && body[key].is_string())
        secrets.push_back(body[key].get<std::string>());
  }
  const std::string text = logs.text();
  // Without this an empty capture would pass every check below, as all of them look for something
  // absent.
  ASSERT_NE(text.find("account_signed_out"), std::string::npos) << "the capture sees the account's lines";
  EXPECT_NE(text.find("ACCOUNT_RATE_LIMITED"), std::string::npos);
  EXPECT_EQ(text.find(kBodyText), std::string::npos) << text;
  EXPECT_EQ(text.find("Bearer"), std::string::npos) << text;
  // Guards the loop below in the same way: with too few secrets gathered it would prove little.
  ASSERT_GE(secrets.size(), 4u);
  for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

struct ActionCase {
  std::string_view method;
  std::string_view path;
};
// Both actions end every session of the account at the service, so the tests below expect the same
// outcomes from both.
constexpr ActionCase kActions[] = {{"DELETE", "/v1/me"}, {"POST", "/v1/auth/logout-all"}};

TEST_F(AccountTest, AnActionAnswered2xxSignsOutEverywhere) {
  for (const auto& action : kActions) {
    // Inside the loop because a successful action signs the account out, and the next one needs a
    // session again.
    sign_in();
    const std::string token = *client.cached_account_token();
    run(account::account_action(client, action.method, action.path));
    EXPECT_EQ(view().authState, "signedOut") << action.path;
    EXPECT_FALSE(stored_session());
    const auto sent = requests_to(action.method, action.path);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(fakes::bearer_of(sent[0]), token);
    EXPECT_FALSE(service.accepts_account_token(token));
    EXPECT_TRUE(keychain->item(platform::kDeviceRegistrationItem)) << "the device stays registered";
  }
}

TEST_F(AccountTest, AnActionRefusedWith401MakesOneAttemptAndEndsTheSession) {
  for (const auto& action : kActions) {
    sign_in();
    // Counted after the sign-in, which itself refreshes, so that any difference afterwards would
    // come from the action.
    const auto refreshes = count("POST", "/v1/auth/refresh");
    // One 401 is enough, as an action is not repeated after a refresh the way an ordinary account
    // request is.
    service.script(std::string(action.method), std::string(action.path), Reply::json(401, "{}"));
    EXPECT_EQ(code_of(account::account_action(client, action.method, action.path)), "AUTH_EXPIRED");
    EXPECT_EQ(count(action.method, action.path), 1u);
    EXPECT_EQ(count("POST", "/v1/auth/refresh"), refreshes);
    EXPECT_EQ(view().authState, "signedOut");
    EXPECT_FALSE(stored_session());
  }
}

TEST_F(AccountTest, AnActionRefusedOtherwiseChangesNothing) {
  // One sign-in serves both rounds, so the second also proves that the first refusal left the
  // session usable.
  sign_in();
  for (const auto& action : kActions) {
    service.script(std::string(action.method), std::string(action.path),
                   Reply::json(409, R"({"error":{"code":"ACCOUNT_LINK_CONFLICT"}})"));
    EXPECT_EQ(code_of(account::account_action(client, action.method, action.path)), "ACCOUNT_LINK_CONFLICT");
    EXPECT_EQ(view().authState, "signedIn");
    EXPECT_TRUE(stored_session());
  }
}

TEST_F(AccountTest, AnActionWhoseKeychainDeletionFailsLeavesTheAccountSignedOutInMemory) {
  sign_in();
  keychain->fail(MemoryKeychain::Op::Remove, platform::keychain_status::kNotAvailable);
  EXPECT_EQ(code_of(account::account_action(client, "DELETE", "/v1/me")), "ACCOUNT_KEYCHAIN_DELETE_FAILED");
  // A sign-out with the same keychain failure shows authFailed. Here the service has already
  // carried out the action, so the view shows signedOut and just the thrown code tells of the item
  // left behind.
  EXPECT_EQ(view().authState, "signedOut");
  EXPECT_FALSE(client.cached_profile());
}

TEST_F(AccountTest, AnActionWithoutASignedInAccountIsRefused) {
  EXPECT_EQ(code_of(account::account_action(client, "DELETE", "/v1/me")), "ACCOUNT_REQUIRED");
  // The refusal is made before anything is sent.
  EXPECT_EQ(count("DELETE", "/v1/me"), 0u);
}

}  // namespace
}  // namespace quorvel::testing
