// Sign in with Apple's pure parts: the attempt's values, the rule of the authorisation URL and the
// reading of a callback URL against the pending attempt.
#include "src/account/apple_login.hpp"

#include <gtest/gtest.h>

#include <set>

#include "tests/support/failure_of.hpp"

namespace quorvel::account {
namespace {

const SignInOrigins kOrigins{"https://api.quorvel.example", "https://open.weixin.qq.com", "https://appleid.apple.com"};
// SHA-256 of "abc".
constexpr std::string_view kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

std::string apple_url(std::string_view extra = "", std::string_view state = "state-0123456789abcdef",
                      std::string_view nonce = kAbcDigest) {
  return "https://appleid.apple.com/auth/authorize?client_id=com.halvenmoor.quorvel.web&redirect_uri="
         "https%3A%2F%2Fapi.quorvel.example%2Fv1%2Fauth%2Fapple%2Fcallback&response_type=code+id_token"
         "&response_mode=form_post&state=" +
         std::string(state) + "&nonce=" + std::string(nonce) + std::string(extra);
}

std::string rule_code(const std::string& url) {
  return testing::code_of([&] { check_apple_authorization_url(url, kOrigins, "abc"); });
}

TEST(AppleAttemptValues, AreFreshUrlSafeTextsWithTheVerifiersS256Challenge) {
  const AppleAttemptValues values = make_apple_attempt_values();
  for (const std::string& text : {values.state, values.nonce, values.code_verifier, values.code_challenge}) {
    EXPECT_EQ(text.size(), 43u) << text;
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
  EXPECT_EQ(std::set<std::string>({values.state, values.nonce, values.code_verifier}).size(), 3u);
  EXPECT_NE(make_apple_attempt_values().state, values.state);
}

TEST(AppleAuthorizationUrl, AcceptsTheSixKeysAsTheServiceGivesThem) {
  EXPECT_EQ(rule_code(apple_url()), "none");
  EXPECT_EQ(rule_code(apple_url("", std::string(256, 'a'))), "none");
}

TEST(AppleAuthorizationUrl, RefusesEveryDeparture) {
  const struct {
    std::string url;
    const char* code;
  } cases[] = {
      {apple_url("&extra=1"), "ACCOUNT_INVALID_RESPONSE"},
      {apple_url("&state=again"), "APPLE_LOGIN_INVALID_CALLBACK"},
      {apple_url("#fragment"), "ACCOUNT_INVALID_RESPONSE"},
      {apple_url("", "state-0123456789abcdef", "abc"), "ACCOUNT_INVALID_RESPONSE"},
      {apple_url("", "short"), "ACCOUNT_INVALID_RESPONSE"},
      {apple_url("", std::string(257, 'a')), "ACCOUNT_INVALID_RESPONSE"},
      {apple_url("", "state%20with%20spaces%20in%20it"), "ACCOUNT_INVALID_RESPONSE"},
      {"http" + apple_url().substr(5), "ACCOUNT_INVALID_RESPONSE"},
      {"https://appleid.apple.com:8443" + apple_url().substr(25), "ACCOUNT_INVALID_RESPONSE"},
      {"https://evil.example" + apple_url().substr(25), "ACCOUNT_INVALID_RESPONSE"},
      {[] {
         std::string url = apple_url();
         url.replace(url.find("form_post"), 9, "query");
         return url;
       }(),
       "ACCOUNT_INVALID_RESPONSE"},
      {[] {
         std::string url = apple_url();
         url.replace(url.find("/auth/authorize"), 15, "/auth/other");
         return url;
       }(),
       "ACCOUNT_INVALID_RESPONSE"},
      {[] {
         std::string url = apple_url();
         url.replace(url.find("apple%2Fcallback"), 16, "wechat%2Fcallback");
         return url;
       }(),
       "ACCOUNT_INVALID_RESPONSE"},
  };
  for (const auto& c : cases) EXPECT_EQ(rule_code(c.url), c.code) << c.url;
}

PendingAppleLogin pending_login() {
  PendingAppleLogin pending;
  pending.state = "the-state";
  pending.login_session_id = Uuid{*uuid::parse("6b0c2d1e-8f3a-4b5c-9d6e-7f8091a2b3c4")};
  return pending;
}

std::string callback(std::string_view rest) {
  return "com.halvenmoor.quorvel.macos.auth://apple/callback?state=the-state&loginSessionId="
         "6b0c2d1e-8f3a-4b5c-9d6e-7f8091a2b3c4" +
         std::string(rest);
}

const std::string kCode = "mu_aw_" + std::string(26, 'x');  // 32 characters

TEST(AppleCallback, GivesTheExchangeCodeOrTheCarriedError) {
  EXPECT_EQ(callback_outcome(callback("&exchangeCode=" + kCode), pending_login()).exchange_code, kCode);
  EXPECT_EQ(
      callback_outcome(callback("&exchangeCode=mu_aw_" + std::string(506, 'A')), pending_login()).exchange_code->size(),
      512u);
  EXPECT_EQ(callback_outcome(callback("&error=APPLE_LOGIN_CANCELLED"), pending_login()).error_code,
            "APPLE_LOGIN_CANCELLED");
  EXPECT_EQ(callback_outcome(callback("&error=whatever"), pending_login()).error_code, "APPLE_LOGIN_FAILED");
}

TEST(AppleCallback, RefusesAnythingButTheAttemptsOwnCallback) {
  PendingAppleLogin unanswered = pending_login();
  unanswered.login_session_id.reset();
  const std::string good = callback("&exchangeCode=" + kCode);
  const struct {
    std::string url;
    PendingAppleLogin pending;
  } cases[] = {
      {good, unanswered},
      {callback("&exchangeCode=" + kCode + "&extra=1"), pending_login()},
      {callback("&exchangeCode=" + kCode + "&error=E"), pending_login()},
      {callback("&exchangeCode=" + kCode + "&state=the-state"), pending_login()},
      {callback("&exchangeCode=mu_aw_" + std::string(25, 'x')), pending_login()},
      {callback("&exchangeCode=mu_aw_" + std::string(507, 'x')), pending_login()},
      {callback("&exchangeCode=mu_aw_" + std::string(25, 'x') + "."), pending_login()},
      {callback("&exchangeCode=xx_aw_" + std::string(26, 'x')), pending_login()},
      {good + "#fragment", pending_login()},
      {"com.halvenmoor.quorvel.macos.auth://apple:8080/callback" + good.substr(good.find('?')), pending_login()},
      {"com.halvenmoor.quorvel.macos.auth://other/callback" + good.substr(good.find('?')), pending_login()},
      {"com.halvenmoor.quorvel.macos.auth://apple/elsewhere" + good.substr(good.find('?')), pending_login()},
      {"https://apple/callback" + good.substr(good.find('?')), pending_login()},
      {"com.halvenmoor.quorvel.macos.auth://apple/callback?state=other&loginSessionId="
       "6b0c2d1e-8f3a-4b5c-9d6e-7f8091a2b3c4&exchangeCode=" +
           kCode,
       pending_login()},
      {"com.halvenmoor.quorvel.macos.auth://apple/callback?state=the-state&loginSessionId="
       "00000000-0000-4000-8000-000000000001&exchangeCode=" +
           kCode,
       pending_login()},
      {"not a url", pending_login()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(testing::code_of([&] { static_cast<void>(callback_outcome(c.url, c.pending)); }),
              "APPLE_LOGIN_INVALID_CALLBACK")
        << c.url;
}

}  // namespace
}  // namespace quorvel::account
