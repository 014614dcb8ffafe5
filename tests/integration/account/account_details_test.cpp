// Membership and usage against the fake service over loopback TLS: the refresh into the account
// view with a state per record (a failed record never failing the refresh), a sign-out or a new
// sign-in during a refresh dropping its commit, and the on-demand summary that stores nothing.
#include <gtest/gtest.h>

#include "src/account/summaries.hpp"
#include "src/runtime/runtime.hpp"
#include "tests/support/account_fixture.hpp"
#include "tests/support/eventually.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;
using fakes::Reply;

constexpr const char* kMembership = "/v1/me/membership";
constexpr const char* kUsage = "/v1/me/usage";

// The default bootstrap with only the account feature switched off.
std::string without_accounts() {
  nlohmann::json bootstrap = nlohmann::json::parse(fakes::default_bootstrap_json());
  bootstrap["features"]["account"] = false;
  return bootstrap.dump();
}

// The cases run one after another in a single signed-in session, so each also shows that the
// outcome before it leaves nothing behind.
TEST_F(AccountTest, EachRecordGetsTheStateOfItsOwnOutcome) {
  sign_in();
  struct Case {
    std::string_view name;
    Reply membership;
    std::string_view membership_state;
    std::string_view usage_state;
  };
  // Only the membership reply varies; the usage keeps its own reply and must load in every case.
  // The 403 cases differ just in their code, which decides between authError and unavailable.
  const Case cases[] = {
      {"both loaded", Reply::own(), "loaded", "loaded"},
      {"an allow-listed refusal of the authorisation", Reply::json(403, R"({"error":{"code":"ACCOUNT_UNAUTHORIZED"}})"),
       "authError", "loaded"},
      {"a refusal with an unlisted code", Reply::json(403, R"({"error":{"code":"FORBIDDEN"}})"), "unavailable",
       "loaded"},
      {"no entitlements",
       Reply::json(200, R"({"plan":"PRO","status":"ACTIVE","periodStart":"2025-01-01T00:00:00Z",)"
                        R"("periodEnd":"2025-02-01T00:00:00Z"})"),
       "unavailable", "loaded"},
      {"a transport failure", Reply::reset(), "networkError", "loaded"},
  };
  for (const auto& c : cases) {
    service.script("GET", kMembership, c.membership);
    // Sign-in has already asked for the usage, so requests are compared with a count taken just
    // before the refresh.
    const auto before = count("GET", kUsage);
    const account::AccountView refreshed = run(account::refresh_account_details(client));
    EXPECT_EQ(refreshed.membershipState, c.membership_state) << c.name;
    // A failed refresh must also clear the record that the first case loaded, not merely change
    // its state.
    EXPECT_EQ(refreshed.membership.has_value(), c.membership_state == "loaded") << c.name;
    EXPECT_EQ(refreshed.usageState, c.usage_state) << c.name;
    EXPECT_TRUE(refreshed.usage) << c.name;
    EXPECT_EQ(count("GET", kUsage), before + 1) << c.name << ": the usage is asked whatever the membership gave";
    // The returned view and the stored one are compared as JSON text, which covers all written
    // members at once.
    EXPECT_EQ(json::write(account::to_json(refreshed)), json::write(account::to_json(view()))) << c.name;
  }
}

TEST_F(AccountTest, OnlyASignedInAccountIsRefreshed) {
  EXPECT_EQ(code_of(account::refresh_account_details(client)), "ACCOUNT_REQUIRED");
  EXPECT_EQ(view().membershipState, "unavailable");
  sign_in();
  for (const std::string_view state : {"refreshing", "restoring", "authFailed"}) {
    {
      // Sets the state directly under the runtime's lock; the inner braces release the lock before
      // the refresh starts.
      account::AccountRuntime& runtime = account::runtime_of(client);
      MutexLock hold(runtime.lock());
      runtime.view.authState = std::string(state);
    }
    EXPECT_EQ(code_of(account::refresh_account_details(client)), "ACCOUNT_REQUIRED") << state;
    EXPECT_EQ(view().membershipState, "loaded") << state << ": the states stay as they were";
  }
  // The account is still in authFailed from the loop's last round, yet the answer becomes
  // ACCOUNT_DISABLED: the feature switch is looked at before the sign-in state.
  service.set_bootstrap(without_accounts());
  const auto sent = count("GET", kMembership);
  EXPECT_EQ(code_of(account::refresh_account_details(client)), "ACCOUNT_DISABLED");
  // The refusal comes from the client itself, without a membership request.
  EXPECT_EQ(count("GET", kMembership), sent);
}

TEST_F(AccountTest, ASignOutDuringTheRefreshDropsItsCommit) {
  sign_in();
  Reply held = Reply::own();
  // The held reply keeps the refresh waiting in the middle, so that the sign-out is certain to
  // fall inside it.
  held.held = true;
  service.script("GET", kMembership, held);
  // The refresh runs on a runtime of its own, which leaves this thread free to sign out while it
  // waits.
  runtime::Runtime background;
  auto refreshing = background.spawn(fakes::as_task(account::refresh_account_details(client)));
  // The first membership request came with the sign-in, so the second shows that this refresh has
  // reached the service.
  ASSERT_TRUE(eventually([&] { return count("GET", kMembership) == 2; }));
  EXPECT_EQ(view().membershipState, "loading");
  EXPECT_FALSE(view().membership);
  // The sign-out must finish before the release; the other way round the refresh could commit
  // first and the test would prove nothing.
  run(account::logout(client));
  service.release_held();
  const account::AccountView answered = refreshing.join_blocking();
  // The refresh does not fail: it answers with the view as the sign-out left it.
  EXPECT_EQ(answered.authState, "signedOut");
  EXPECT_EQ(answered.membershipState, "unavailable");
  EXPECT_EQ(answered.usageState, "unavailable");
  EXPECT_EQ(count("GET", kUsage), 1u) << "only the restore's: nothing is sent for a session that ended";
  EXPECT_EQ(json::write(account::to_json(view())), json::write(account::to_json(account::AccountView{})));
}

TEST_F(AccountTest, ANewSignInDuringTheRefreshKeepsItsOwnLoadingStates) {
  sign_in();
  Reply held = Reply::own();
  held.held = true;
  // Here the usage is held. It is asked after the membership, so the refresh is stopped at its
  // last request, just short of its commit.
  service.script("GET", kUsage, held);
  runtime::Runtime background;
  auto refreshing = background.spawn(fakes::as_task(account::refresh_account_details(client)));
  ASSERT_TRUE(eventually([&] { return count("GET", kUsage) == 2; }));
  {
    account::AccountRuntime& runtime = account::runtime_of(client);
    MutexLock hold(runtime.lock());
    // Stands for a new sign-in: it puts both states at loading for the new identity.
    runtime.identity_committed();
  }
  service.release_held();
  refreshing.join_blocking();
  // A commit by the old refresh would have turned these into loaded; loading shows that its
  // results were dropped.
  EXPECT_EQ(view().membershipState, "loading");
  EXPECT_EQ(view().usageState, "loading");
}

TEST_F(AccountTest, TheSummaryAnswersBothRecordsAndStoresNothing) {
  sign_in();
  {
    account::AccountRuntime& runtime = account::runtime_of(client);
    MutexLock hold(runtime.lock());
    // Puts the view in a state the service would not give now, so that a summary which stored its
    // result would be noticed below.
    runtime.view.membershipState = "networkError";
    runtime.view.membership.reset();
  }
  // The text is compared exactly, member order included. The remaining audio is the limit less the
  // use, 3600000 - 120000 = 3480000 ms, and a null limit gives a null remainder.
  EXPECT_EQ(json::write(account::to_json(run(account::commercial_summary(client)))),
            R"({"membership":{"plan":"BASIC","status":"ACTIVE","periodStart":"2025-01-01T00:00:00Z",)"
            R"("periodEnd":"2025-02-01T00:00:00Z","paidThrough":null,"entitlements":{"managedAudioMsMonthly":3600000,)"
            R"("managedTextAccess":false}},"usage":{"periodStart":"2025-01-01T00:00:00Z",)"
            R"("periodEnd":"2025-02-01T00:00:00Z","usage":{"managedAudioMs":{"used":120000,"limit":3600000,)"
            R"("remaining":3480000},"managedTextRequests":{"used":3,"limit":null,"remaining":null}}}})");
  EXPECT_EQ(view().membershipState, "networkError");
  EXPECT_FALSE(view().membership);
}

TEST_F(AccountTest, TheSummaryFailsWithTheFirstFailure) {
  sign_in();
  struct Case {
    std::string_view name;
    const char* path;
    Reply reply;
    std::string_view code;
    // How many usage requests the call may send: none once the membership is refused, one in the
    // other cases.
    std::size_t usage_requests;
  };
  // An undecodable membership still lets the usage request go out, unlike a refused one, although
  // the failure reported is the membership's.
  const Case cases[] = {
      {"membership refused", kMembership, Reply::json(409, R"({"error":{"code":"ACCOUNT_DISABLED"}})"),
       "ACCOUNT_DISABLED", 0},
      {"membership undecodable", kMembership, Reply::json(200, R"({"plan":"BASIC"})"), "NETWORK_REQUEST_FAILED", 1},
      {"usage undecodable", kUsage, Reply::json(200, "[]"), "NETWORK_REQUEST_FAILED", 1},
      {"usage refused", kUsage, Reply::json(500, "{}"), "ACCOUNT_SERVICE_UNAVAILABLE", 1},
  };
  for (const auto& c : cases) {
    const auto before = count("GET", kUsage);
    // A script serves one request: the usage cases rely on the membership having its normal reply
    // again.
    service.script("GET", c.path, c.reply);
    EXPECT_EQ(code_of(account::commercial_summary(client)), c.code) << c.name;
    EXPECT_EQ(count("GET", kUsage), before + c.usage_requests) << c.name;
  }
  service.set_bootstrap(without_accounts());
  const auto sent = count("GET", kMembership);
  EXPECT_EQ(code_of(account::commercial_summary(client)), "ACCOUNT_DISABLED");
  EXPECT_EQ(count("GET", kMembership), sent);
  // The feature is switched on again after the account is cleared, so that the missing account is
  // the only reason left for the refusal.
  client.clear_account();
  service.set_bootstrap(fakes::default_bootstrap_json());
  EXPECT_EQ(code_of(account::commercial_summary(client)), "ACCOUNT_REQUIRED");
}

}  // namespace
}  // namespace quorvel::testing
