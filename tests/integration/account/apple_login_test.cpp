// Sign in with Apple on the service client against the fake service over loopback TLS: the start
// with its login session, the callback the service's page leads to completing it (once, whichever
// road brings it), and the endings that store nothing: a cancel during the exchange or an identity
// that does not match (both revoke the new session), a newer start, the deadline.
#include "src/account/apple_login.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/runtime/runtime.hpp"
#include "tests/support/account_fixture.hpp"
#include "tests/support/eventually.hpp"

namespace quorvel::testing {
namespace {

using fakes::Reply;
using namespace std::chrono_literals;

// These tests take a sign-in attempt from its start to one of its endings. A start opens a login
// session at the service and gives an attempt id, an authorization URL and a deadline; the
// callback URL then goes to the finishing call with that id, which exchanges it for a session,
// checks the profile and stores the result. An attempt ends once, so a later callback, cancel or
// expiry finds nothing left to do. When an attempt fails after the exchange, the session the
// service has opened must be revoked, which is seen as a logout request.
class AppleLoginTest : public AccountTest {
 protected:
  // The program's callback URL the service's page leads to for the attempt.
  std::string callback_for(const account::AppleStart& start) {
    // The state is taken out of the authorization URL and given to the service's callback address,
    // which stands in for the user's approval in the browser.
    const auto url = parse_url(start.authorization_url);
    const auto query = account::unique_query(*url);
    net::Request request;
    request.url = service.origin() + "/v1/auth/apple/callback?state=" + query.at("state");
    const net::Response reply = run(client.send(request));
    // The redirect must come back unfollowed, since its Location header is the very callback URL
    // the test needs.
    EXPECT_EQ(reply.status, 302u);
    return std::string(reply.header("Location").value_or(""));
  }
  // True means the attempt ended signed in. False means it was no longer there to complete or its
  // result was dropped, and neither case throws.
  bool finish(const account::AppleStart& start, std::optional<std::string> url,
              std::optional<std::string> error = std::nullopt) {
    return run(account::finish_apple_web_login(client, start.attempt_id, std::move(url), std::move(error)));
  }
  std::string finish_code(const account::AppleStart& start, std::string url) {
    return code_of(account::finish_apple_web_login(client, start.attempt_id, std::move(url), std::nullopt));
  }
  std::size_t exchanges() const { return count("POST", "/v1/auth/exchange"); }
  // A plain sign-out uses the same path, but no test here signs out, so each such request is a
  // revocation.
  std::size_t revocations() const { return count("POST", "/v1/auth/logout"); }
  runtime::Runtime background;
};

TEST_F(AppleLoginTest, TheCallbackCompletesTheAttemptOnceWithOneExchangeOfItsOwn) {
  const account::AppleStart start = run(account::begin_apple_web_login(client));
  EXPECT_EQ(view().loginState, "pending");
  EXPECT_EQ(view().loginProvider, "apple");
  EXPECT_EQ(view().loginExpiresAt, start.deadline);
  const auto session = requests_to("POST", "/v1/auth/apple/login-sessions");
  ASSERT_EQ(session.size(), 1u);
  EXPECT_EQ(session[0].header("X-Quorvel-Platform"), "macos");
  EXPECT_EQ(session[0].header("X-Quorvel-Channel"), "direct");
  const auto body = nlohmann::json::parse(session[0].body);
  // Position 0 means the body opens with this key, which comes first in sorted order.
  EXPECT_EQ(session[0].body.find("{\"codeChallenge\""), 0u) << "keys in sorted order: " << session[0].body;
  EXPECT_EQ(body["codeChallengeMethod"], "S256");
  EXPECT_EQ(body["state"].get<std::string>().size(), 43u);

  const std::string url = callback_for(start);
  // An opened URL that is the attempt's callback names the attempt; another state does not.
  EXPECT_EQ(account::opened_callback_attempt(client, url), start.attempt_id);
  std::string other = url;
  // Skips the six characters of "state=" and overwrites the next four, so the URL keeps its form
  // and length and differs in its state alone.
  other.replace(other.find("state=") + 6, 4, "AAAA");
  EXPECT_EQ(account::opened_callback_attempt(client, other), std::nullopt);
  EXPECT_EQ(view().loginState, "pending") << "an opened URL that fails its checks changes nothing";

  EXPECT_TRUE(finish(start, url));
  EXPECT_FALSE(finish(start, url)) << "a second completion of the same attempt does nothing";
  EXPECT_EQ(view().authState, "signedIn");
  EXPECT_EQ(view().loginState, "success");
  EXPECT_EQ(view().membershipState, "loaded");
  EXPECT_TRUE(stored_session());
  // The same URL named the attempt before, so what changed is that the attempt is over.
  EXPECT_EQ(account::opened_callback_attempt(client, url), std::nullopt);
  const auto exchange = requests_to("POST", "/v1/auth/exchange");
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_EQ(exchange[0].header("X-Quorvel-Platform"), "macos");
  EXPECT_EQ(exchange[0].header("X-Quorvel-Channel"), "direct");
  const auto sent = nlohmann::json::parse(exchange[0].body);
  EXPECT_EQ(sent.size(), 3u);
  // 43 characters is the shortest verifier that PKCE allows.
  EXPECT_EQ(sent["codeVerifier"].get<std::string>().size(), 43u);
  EXPECT_EQ(revocations(), 0u);
}

TEST_F(AppleLoginTest, ACancelDuringTheExchangeDropsTheResultAndRevokesIt) {
  const account::AppleStart start = run(account::begin_apple_web_login(client));
  const std::string url = callback_for(start);
  // The exchange is held so that the cancel comes after the request has left and before its answer
  // is known.
  Reply held = Reply::own();
  held.held = true;
  service.script("POST", "/v1/auth/exchange", held);
  auto finishing =
      background.spawn(fakes::as_task(account::finish_apple_web_login(client, start.attempt_id, url, std::nullopt)));
  // Without this wait the cancel could come before the exchange, and then there would be no
  // session to revoke.
  ASSERT_TRUE(eventually([&] { return exchanges() == 1; }));
  account::cancel_login(client);
  service.release_held();
  // The answer arrives for a cancelled attempt, so the call reports false rather than an error,
  // and the view keeps the state set by the cancel.
  EXPECT_FALSE(finishing.join_blocking());
  EXPECT_EQ(view().loginState, "cancelled");
  EXPECT_EQ(view().authState, "signedOut");
  EXPECT_FALSE(stored_session());
  EXPECT_EQ(revocations(), 1u) << "the session the service opened is ended";
}

TEST_F(AppleLoginTest, AnIdentityThatDoesNotMatchEndsTheAttemptAndRevokes) {
  const account::AppleStart start = run(account::begin_apple_web_login(client));
  // The exchange itself succeeds and just the profile is replaced, so the service has opened a
  // session by the time the check fails. That is why one revocation is expected.
  service.script("GET", "/v1/me", Reply::json(200, R"({"id":"00000000-0000-4000-8000-0000000000aa"})"));
  EXPECT_EQ(finish_code(start, callback_for(start)), "ACCOUNT_INVALID_RESPONSE");
  EXPECT_EQ(view().loginState, "error");
  EXPECT_EQ(view().errorCode, "ACCOUNT_INVALID_RESPONSE");
  EXPECT_EQ(view().authState, "signedOut");
  EXPECT_FALSE(stored_session());
  EXPECT_EQ(revocations(), 1u);
}

TEST_F(AppleLoginTest, TheWindowsOwnEndingsAndACallbackThatIsNotTheAttemptsEndIt) {
  // An error the procedure does not know, such as SOMETHING, becomes APPLE_LOGIN_FAILED. The case
  // without an error passes a callback URL that lacks the attempt's state. A cancel has a state of
  // its own, while the others show error.
  const struct {
    std::optional<std::string> error;
    const char* code;
    const char* state;
  } cases[] = {
      {"APPLE_LOGIN_CANCELLED", "APPLE_LOGIN_CANCELLED", "cancelled"},
      {"APPLE_LOGIN_UNAVAILABLE", "APPLE_LOGIN_UNAVAILABLE", "error"},
      {"SOMETHING", "APPLE_LOGIN_FAILED", "error"},
      {std::nullopt, "APPLE_LOGIN_INVALID_CALLBACK", "error"},
  };
  for (const auto& c : cases) {
    const account::AppleStart start = run(account::begin_apple_web_login(client));
    // A case passes either a URL or an error, never both, so the code can come from one source
    // alone.
    const std::optional<std::string> url =
        c.error ? std::nullopt : std::optional<std::string>("com.halvenmoor.quorvel.macos.auth://apple/callback?x=1");
    EXPECT_EQ(code_of(account::finish_apple_web_login(client, start.attempt_id, url, c.error)), c.code);
    EXPECT_EQ(view().loginState, c.state) << c.code;
    EXPECT_EQ(view().errorCode, c.code);
    EXPECT_EQ(view().loginExpiresAt, std::nullopt);
  }
  // None of these endings gets as far as the exchange, so there is no session to revoke either.
  EXPECT_EQ(exchanges(), 0u);
}

TEST_F(AppleLoginTest, ASecondStartCancelsTheFirstWhoseAnswerIsDropped) {
  Reply held = Reply::own();
  held.held = true;
  // Just the first start meets the held reply. The second gets the service's own answer at once,
  // so it overtakes the first.
  service.script("POST", "/v1/auth/apple/login-sessions", held);
  auto first = background.spawn(fakes::as_task(account::begin_apple_web_login(client)));
  ASSERT_TRUE(eventually([&] { return count("POST", "/v1/auth/apple/login-sessions") == 1; }));
  // A start does not replace one still under way by itself. The caller has to cancel first, as the
  // next line does.
  EXPECT_EQ(code_of(account::begin_apple_web_login(client)), "ACCOUNT_BUSY");
  account::cancel_login(client);  // what every start does first
  const account::AppleStart second = run(account::begin_apple_web_login(client));
  service.release_held();
  // The first start's answer comes after the second has begun. It must end as cancelled and leave
  // the second attempt pending, with its callback still recognised.
  EXPECT_EQ(testing::code_of([&] { static_cast<void>(first.join_blocking()); }), "LOGIN_CANCELLED");
  EXPECT_EQ(view().loginState, "pending");
  EXPECT_EQ(account::opened_callback_attempt(client, callback_for(second)), second.attempt_id);
}

TEST_F(AppleLoginTest, TheServicesEarlierExpiryIsTheDeadlineAndEndsTheAttempt) {
  service.set_apple_login_lifetime(2s);
  const account::AppleStart start = run(account::begin_apple_web_login(client));
  // The lifetime of 2 seconds plus one more for the time that passes between the start and this
  // reading and for whole-second values.
  EXPECT_LE(start.deadline.seconds, rfc3339::Instant::from(std::chrono::system_clock::now()).seconds + 3);
  EXPECT_TRUE(run(account::expire_apple_login(client, start.attempt_id, start.deadline)));
  EXPECT_EQ(view().loginState, "expired");
  EXPECT_EQ(view().errorCode, "APPLE_LOGIN_EXPIRED");
  EXPECT_EQ(view().loginExpiresAt, std::nullopt);
  // Its callback, arriving late, finds no attempt.
  EXPECT_FALSE(finish(start, "com.halvenmoor.quorvel.macos.auth://apple/callback"));
}

TEST_F(AppleLoginTest, AppleSignInSwitchedOffIsRefusedWithItsCode) {
  auto bootstrap = nlohmann::json::parse(fakes::default_bootstrap_json());
  bootstrap["features"]["appleLogin"] = false;
  service.set_bootstrap(bootstrap.dump());
  EXPECT_EQ(code_of(account::begin_apple_web_login(client)), "APPLE_LOGIN_DISABLED");
  // The refusal is shown in the view as well as thrown, although no login session was ever
  // requested.
  EXPECT_EQ(view().loginState, "error");
  EXPECT_EQ(count("POST", "/v1/auth/apple/login-sessions"), 0u);
}

}  // namespace
}  // namespace quorvel::testing
