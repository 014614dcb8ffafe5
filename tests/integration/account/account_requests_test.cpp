// The account request procedure against the fake service over loopback TLS: the account token as
// the only bearer, the repeat after a refreshed token, the end of the session on a second 401, the
// identity generation checked before each attempt, and the codes of failed replies.
#include <gtest/gtest.h>

#include "src/account/purchases.hpp"
#include "src/account/requests.hpp"
#include "tests/support/account_fixture.hpp"

namespace quorvel::testing {
namespace {

using fakes::Reply;

// These tests run the account request procedure from a signed-in client and judge it by three
// things: the requests the fake service recorded, the code a failure carries and the state the
// account view shows. SetUp signs in by restoring a session, so the record already holds requests
// when a test begins. A request is stamped with the identity generation current when it is built,
// so one built before a change of identity is refused and a later one must be built anew. A
// scripted reply is used up by the attempts that meet it, after which the service gives its own
// answer.
constexpr std::string_view kMembershipPath = "/v1/me/membership";

class AccountRequestTest : public AccountTest {
 protected:
  void SetUp() override { sign_in(); }

  // The lock is held just for the read, so the number tells which identity was current at the
  // call, not at any later moment.
  std::uint64_t generation() {
    MutexLock hold(account::runtime_of(client).lock());
    return account::runtime_of(client).identity_generation();
  }
  // The generation is read here, when the request is built, and not when it is sent.
  // AChangedIdentitySendsNothing depends on that gap.
  account::AccountRequest membership(bool may_retry = true) {
    return {.path = std::string(kMembershipPath), .generation = generation(), .may_retry = may_retry};
  }
};

TEST_F(AccountRequestTest, CarriesTheAccountTokenAndNoDeviceToken) {
  const auto key = account::Uuid{*uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8")};
  // The sign-in has already added to the record, so its size now is the index of the first request
  // this call sends.
  const auto before = service.requests().size();
  run(account::account_json<json::Value>(client, {.method = "POST",
                                                  .path = "/v1/orders",
                                                  .body = json::Ordered{{"priceCode", "PRO_MONTHLY"}},
                                                  .generation = generation(),
                                                  .idempotency_key = key}));
  const auto sent = service.requests().at(before);
  EXPECT_EQ(sent.path, "/v1/orders");
  EXPECT_TRUE(fakes::bearer_of(sent).value_or("").starts_with("account-access-"));
  EXPECT_EQ(sent.header("X-Murmelin-Idempotency-Key"), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  // Comparing the first 16 characters, the length of "application/json", leaves room for a
  // parameter such as a charset after the type.
  EXPECT_EQ(sent.header("Content-Type").value_or("").substr(0, 16), "application/json");
  EXPECT_EQ(sent.body, R"({"priceCode":"PRO_MONTHLY"})");
  EXPECT_FALSE(sent.header("X-Murmelin-Account-Token"));
  EXPECT_EQ(service.requests().size(), before + 1) << "one request, nothing before it";
}

TEST_F(AccountRequestTest, AFirst401IsAnsweredByOneRefreshThenASecondEndsTheSession) {
  const std::string first = *client.cached_account_token();
  // One 401 is scripted, so the first attempt uses it up and the repeat gets the service's own
  // answer, whose plan is BASIC.
  service.script("GET", std::string(kMembershipPath), Reply::json(401, "{}"));
  const auto summary = run(account::account_json<account::MembershipSummary>(client, membership()));
  EXPECT_EQ(summary.plan, "BASIC");
  const auto sent = requests_to("GET", kMembershipPath);
  ASSERT_EQ(sent.size(), 3u);  // the restore's, then the two attempts
  EXPECT_EQ(fakes::bearer_of(sent[1]), first);
  // The repeat must carry the refreshed token. Sending the first one again would still succeed
  // here, as the script is used up, so the bearers are compared directly.
  EXPECT_NE(fakes::bearer_of(sent[2]), first);
  EXPECT_EQ(fakes::bearer_of(sent[2]), client.cached_account_token());

  // Two 401s cover both attempts of one request. The count goes from 3 to 5, which shows that a
  // second 401 is not followed by a third attempt.
  service.script("GET", std::string(kMembershipPath), Reply::json(401, "{}"), 2);
  EXPECT_EQ(code_of(account::account_json<account::MembershipSummary>(client, membership())), "AUTH_EXPIRED");
  EXPECT_EQ(requests_to("GET", kMembershipPath).size(), 5u);
  EXPECT_EQ(view().authState, "signedOut");
  EXPECT_FALSE(client.cached_profile());
  EXPECT_FALSE(stored_session()) << "the stored session is deleted with it";
}

TEST_F(AccountRequestTest, ARequestThatMayNotRepeatEndsOnItsFirst401) {
  // A single 401 is enough to end the session here, because with may_retry false there is neither
  // a refresh nor a repeat.
  service.script("POST", "/v1/membership/upgrade-quotes", Reply::json(401, "{}"));
  EXPECT_EQ(code_of(account::account_json<account::UpgradeQuote>(client, {.method = "POST",
                                                                          .path = "/v1/membership/upgrade-quotes",
                                                                          .body = json::Ordered{{"targetPlan", "MAX"}},
                                                                          .generation = generation(),
                                                                          .may_retry = false})),
            "AUTH_EXPIRED");
  EXPECT_EQ(count("POST", "/v1/membership/upgrade-quotes"), 1u);
  EXPECT_EQ(count("POST", "/v1/auth/refresh"), 1u) << "only the restore's";
  EXPECT_EQ(view().authState, "signedOut");
}

// A 401 for a token that is no longer the current one leaves the newer session alone.
TEST_F(AccountRequestTest, ARefusedStaleTokenDoesNotEndTheCurrentSession) {
  const std::string stale = *client.cached_account_token();
  run(client.refresh_account(stale));  // rotated: the current token is another one now
  client.reject_tokens("", stale);
  EXPECT_EQ(view().authState, "signedIn");
  EXPECT_TRUE(stored_session());
}

TEST_F(AccountRequestTest, AChangedIdentitySendsNothing) {
  // Built before the identity changes, so it keeps the old generation while the client moves on.
  const auto request = membership();
  const auto sent = service.requests().size();
  {
    // The inner scope gives the lock back before the request runs and before membership() below
    // takes the same lock to read the generation.
    account::AccountRuntime& runtime = account::runtime_of(client);
    MutexLock hold(runtime.lock());
    runtime.identity_committed();  // a new sign-in committed meanwhile
  }
  EXPECT_EQ(code_of(account::account_json<account::MembershipSummary>(client, request)), "AUTH_EXPIRED");
  EXPECT_EQ(service.requests().size(), sent);
  client.clear_account();
  // This request is built after the clearing, so its generation is current and the refusal comes
  // from having no account. That is why the code differs from the AUTH_EXPIRED of a stale
  // generation.
  EXPECT_EQ(code_of(account::account_json<account::MembershipSummary>(client, membership())), "ACCOUNT_REQUIRED");
  EXPECT_EQ(service.requests().size(), sent);
}

TEST_F(AccountRequestTest, FailedRepliesGiveTheirCodes) {
  struct Case {
    Reply reply;
    std::string_view code;
  };
  // The code in the body decides, not the status: DATABASE_DOWN on a 500 becomes the general
  // ACCOUNT_SERVICE_UNAVAILABLE, while the session tests get ACCOUNT_RATE_LIMITED through a 500
  // unchanged. A 200 fails too when its JSON lacks fields the summary needs or is not JSON at all.
  const Case cases[] = {
      {Reply::json(409, R"({"error":{"code":"PENDING_ORDER_EXISTS"}})"), "PENDING_ORDER_EXISTS"},
      {Reply::json(403, R"({"error":{"code":"ACCOUNT_UNAUTHORIZED"}})"), "ACCOUNT_UNAUTHORIZED"},
      {Reply::json(500, R"({"error":{"code":"DATABASE_DOWN"}})"), "ACCOUNT_SERVICE_UNAVAILABLE"},
      {Reply::json(502, "<html>bad gateway</html>"), "ACCOUNT_SERVICE_UNAVAILABLE"},
      {Reply::json(200, R"({"plan":"BASIC"})"), "ACCOUNT_INVALID_RESPONSE"},
      {Reply::json(200, "not json"), "ACCOUNT_INVALID_RESPONSE"},
      {Reply::reset(), "NETWORK_REQUEST_FAILED"},
  };
  // All cases share one sign-in, so a case that ended the session would make the next ones fail as
  // well.
  for (const auto& c : cases) {
    service.script("GET", std::string(kMembershipPath), c.reply);
    EXPECT_EQ(code_of(account::account_json<account::MembershipSummary>(client, membership())), c.code) << c.reply.body;
    EXPECT_EQ(view().authState, "signedIn") << "no failure but a 401 touches the session";
  }
}

// A payment answer is applied only while neither the session nor the payment changed.
TEST_F(AccountRequestTest, APaymentAnswerBelongsToItsSessionAndPayment) {
  account::AccountRuntime& runtime = account::runtime_of(client);
  // Reads the counter afresh at each call, so it follows the increment below, while `asked` keeps
  // the value from before it.
  const auto payment = [&] {
    MutexLock hold(runtime.lock());
    return runtime.payment_generation;
  };
  const std::uint64_t identity = generation();
  const std::uint64_t asked = payment();
  EXPECT_TRUE(account::payment_current(client, identity, asked));
  {
    MutexLock hold(runtime.lock());
    ++runtime.payment_generation;  // the payment window closed
  }
  EXPECT_FALSE(account::payment_current(client, identity, asked));
  EXPECT_TRUE(account::payment_current(client, identity, payment()));
  client.clear_account();
  // The last check shows that 0 is the current payment generation after the clearing, so it is the
  // old identity alone that makes this one false.
  EXPECT_FALSE(account::payment_current(client, identity, 0)) << "a cleared account is another session";
  EXPECT_TRUE(account::payment_current(client, generation(), 0));
}

}  // namespace
}  // namespace quorvel::testing
