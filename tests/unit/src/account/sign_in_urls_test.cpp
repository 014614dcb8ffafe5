// The sign-in's address rules: the WeChat authorisation URL, the login window's navigation filter and
// the query reading of a callback, on the product's origins and on a loopback build's.
#include "src/account/sign_in_urls.hpp"

#include <gtest/gtest.h>

#include "tests/support/failure_of.hpp"

namespace quorvel::account {
namespace {

const SignInOrigins kProduct{"https://api.quorvel.example", "https://open.weixin.qq.com", "https://appleid.apple.com"};
const SignInOrigins kLoopback{"http://127.0.0.1:47613", "http://127.0.0.1:47613", "http://127.0.0.1:47613"};

constexpr std::string_view kRedirect = "https%3A%2F%2Fapi.quorvel.example%2Fv1%2Fauth%2Fwechat%2Fcallback";

std::string wechat_url(std::string_view query, std::string_view tail = "#wechat_redirect",
                       std::string_view prefix = "https://open.weixin.qq.com/connect/qrconnect") {
  return std::string(prefix) + "?" + std::string(query) + std::string(tail);
}

std::string good_query() {
  return "appid=wx1&redirect_uri=" + std::string(kRedirect) + "&response_type=code&scope=snsapi_login&state=s1";
}

TEST(WechatAuthorizationUrl, AcceptsTheServicesUrlWithItsKeysInAnyOrderAndOthersBeside) {
  for (const std::string& url : {
           wechat_url(good_query()),
           wechat_url("state=s1&scope=snsapi_login&lang=cn&&response_type=code&redirect_uri=" + std::string(kRedirect) +
                      "&appid=wx1"),
       })
    EXPECT_EQ(validate_authorization_url(url, kProduct).path, "/connect/qrconnect") << url;
  const std::string loopback =
      "http://127.0.0.1:47613/connect/qrconnect?appid=a&redirect_uri=http%3A%2F%2F127.0.0.1%3A47613%2Fv1%2Fauth%2F"
      "wechat%2Fcallback&response_type=code&scope=snsapi_login&state=s#wechat_redirect";
  EXPECT_NO_THROW(validate_authorization_url(loopback, kLoopback));
  EXPECT_EQ(testing::code_of([&] { static_cast<void>(validate_authorization_url(loopback, kProduct)); }),
            "ACCOUNT_INVALID_RESPONSE");
}

TEST(WechatAuthorizationUrl, RefusesEveryDeparture) {
  const std::string q = good_query();
  const std::string callback = "https%3A%2F%2Fapi.quorvel.example";
  const std::string cases[] = {
      wechat_url(q, "#wechat_redirect", "http://open.weixin.qq.com/connect/qrconnect"),
      wechat_url(q, "#wechat_redirect", "https://open.weixin.qq.com:8443/connect/qrconnect"),
      wechat_url(q, "#wechat_redirect", "https://user@open.weixin.qq.com/connect/qrconnect"),
      wechat_url(q, "#wechat_redirect", "https://evil.example/connect/qrconnect"),
      wechat_url(q, "#wechat_redirect", "https://open.weixin.qq.com.evil.example/connect/qrconnect"),
      wechat_url(q, "#wechat_redirect", "https://open.weixin.qq.com/connect/qrconnect/"),
      wechat_url(q, ""),
      wechat_url(q, "#other"),
      wechat_url(q + "&state=s2"),
      wechat_url(q + "&appid=wx2"),
      wechat_url("appid=&redirect_uri=" + std::string(kRedirect) + "&response_type=code&scope=snsapi_login&state=s"),
      wechat_url("appid=a&redirect_uri=" + std::string(kRedirect) + "&response_type=code&scope=snsapi_login&state="),
      wechat_url("appid=a&redirect_uri=" + std::string(kRedirect) + "&response_type=token&scope=snsapi_login&state=s"),
      wechat_url("appid=a&redirect_uri=" + std::string(kRedirect) + "&response_type=code&scope=snsapi_base&state=s"),
      wechat_url("appid=a&response_type=code&scope=snsapi_login&state=s"),
      wechat_url("appid=a&redirect_uri=" + callback + "%2Fv1%2Fauth%2Fwechat%2Fcallback%3Fx%3D1" +
                 "&response_type=code&scope=snsapi_login&state=s"),
      wechat_url("appid=a&redirect_uri=" + callback + "%3A444%2Fv1%2Fauth%2Fwechat%2Fcallback" +
                 "&response_type=code&scope=snsapi_login&state=s"),
      wechat_url("appid=a&redirect_uri=" + callback + "%2Fv1%2Fauth%2Fapple%2Fcallback" +
                 "&response_type=code&scope=snsapi_login&state=s"),
      wechat_url("appid=a&redirect_uri=http%3A%2F%2Fapi.quorvel.example%2Fv1%2Fauth%2Fwechat%2Fcallback"
                 "&response_type=code&scope=snsapi_login&state=s"),
      "not a url",
  };
  for (const std::string& url : cases)
    EXPECT_EQ(testing::code_of([&] { static_cast<void>(validate_authorization_url(url, kProduct)); }),
              "ACCOUNT_INVALID_RESPONSE")
        << url;
}

TEST(LoginNavigation, AllowsOnlyTheQrPagesOriginAndTheServicesCallback) {
  const struct {
    std::string_view url;
    bool allowed;
  } cases[] = {
      {"https://open.weixin.qq.com/connect/qrconnect?appid=x#wechat_redirect", true},
      {"https://open.weixin.qq.com/any/other/page", true},
      {"https://api.quorvel.example/v1/auth/wechat/callback?code=c&state=s", true},
      {"https://api.quorvel.example/v1/auth/wechat/callback", true},
      {"https://api.quorvel.example/v1/auth/wechat/callback/", false},
      {"https://api.quorvel.example/v1/me", false},
      {"http://open.weixin.qq.com/connect/qrconnect", false},
      {"https://open.weixin.qq.com:8443/connect/qrconnect", false},
      {"https://a:b@open.weixin.qq.com/connect/qrconnect", false},
      {"https://evil.example/", false},
      {"quorvel://localhost/index.html", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"about:blank", false},
  };
  for (const auto& c : cases) EXPECT_EQ(login_navigation_allowed(c.url, kProduct), c.allowed) << c.url;
  EXPECT_TRUE(login_navigation_allowed("http://127.0.0.1:47613/connect/qrconnect?state=s", kLoopback));
  EXPECT_FALSE(login_navigation_allowed("http://127.0.0.1:47614/connect/qrconnect?state=s", kLoopback));
}

TEST(UniqueQuery, DecodesFormTextAndRefusesARepeatedKey) {
  const auto map = unique_query(*parse_url("x://h/p?a=1+2&&b=%41%zz&c&d=e=f"));
  EXPECT_EQ(map.at("a"), "1 2");
  EXPECT_EQ(map.at("b"), "A%zz");
  EXPECT_EQ(map.at("c"), "");
  EXPECT_EQ(map.at("d"), "e=f");
  EXPECT_TRUE(unique_query(*parse_url("x://h/p")).empty());
  EXPECT_EQ(testing::code_of([] { static_cast<void>(unique_query(*parse_url("x://h/p?state=a&st%61te=b"))); }),
            "APPLE_LOGIN_INVALID_CALLBACK");
}

}  // namespace
}  // namespace quorvel::account
