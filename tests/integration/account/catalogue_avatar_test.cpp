// The membership catalogue and the avatar against the fake service over loopback TLS: the public
// catalogue asked without a token, and the avatar's address rules, redirects, size ceiling and
// type check, its cache in the view and its drop after a sign-out.
#include <gtest/gtest.h>

#include "src/account/avatar.hpp"
#include "src/account/catalogue.hpp"
#include "src/runtime/runtime.hpp"
#include "tests/support/account_fixture.hpp"
#include "tests/support/eventually.hpp"

namespace quorvel::testing {
namespace {

using fakes::Reply;

std::string catalogue_answer(const GatewayClient& client) {
  try {
    return json::write(account::to_json(fakes::run_sync(account::membership_catalog(client))));
  } catch (const Failure& f) { return f.code(); }
}

TEST_F(AccountTest, TheCatalogueIsPublicAndPassedThroughInOrder) {
  EXPECT_EQ(catalogue_answer(client),
            R"({"plans":[{"code":"BASIC","name":"Basic","version":1,"entitlements":{"managedAudioMsMonthly":3600000,)"
            R"("managedTextAccess":false}},{"code":"PRO","name":"Pro","version":2,"entitlements":{)"
            R"("managedAudioMsMonthly":null,"managedTextAccess":true}}],"prices":[{"code":"PRO_MONTHLY","plan":"PRO",)"
            R"("planName":"Pro","billingCycle":"MONTHLY","amountFen":2900,"currency":"CNY"},{"code":"PRO_YEARLY",)"
            R"("plan":"PRO","planName":"Pro","billingCycle":"YEARLY","amountFen":29000,"currency":"CNY"}],)"
            R"("paidUpgradeEnabled":false})");
  for (const auto& request : service.requests()) EXPECT_FALSE(request.header("authorization")) << request.path;
  EXPECT_EQ(service.requests().size(), 2u) << "no device or account token is fetched for it";
}

TEST_F(AccountTest, TheCatalogueReadsItsBodiesStrictly) {
  struct Case {
    std::string_view name;
    std::string plans;
    std::string prices;
    std::string_view answer;  // a code, or the start of the answer
  };
  const Case cases[] = {
      {"empty lists", R"({"plans":[]})", R"({"prices":[]})", R"({"plans":[],"prices":[],"paidUpgradeEnabled":false})"},
      {"no monthly limit given",
       R"({"plans":[{"code":"MAX","name":"Max","version":3,"entitlements":{"managedTextAccess":true}}]})",
       R"({"prices":[],"paidUpgradeEnabled":true})",
       R"({"plans":[{"code":"MAX","name":"Max","version":3,"entitlements":{"managedAudioMsMonthly":null,)"
       R"("managedTextAccess":true}}],"prices":[],"paidUpgradeEnabled":true})"},
      {"text access missing", R"({"plans":[{"code":"MAX","name":"Max","version":3,"entitlements":{}}]})",
       R"({"prices":[]})", "ACCOUNT_INVALID_RESPONSE"},
      {"a version beyond 32 bits",
       R"({"plans":[{"code":"MAX","name":"Max","version":4294967296,"entitlements":{"managedTextAccess":true}}]})",
       R"({"prices":[]})", "ACCOUNT_INVALID_RESPONSE"},
      {"prices missing", R"({"plans":[]})", R"({"paidUpgradeEnabled":true})", "ACCOUNT_INVALID_RESPONSE"},
  };
  for (const auto& c : cases) {
    service.set_plans(c.plans);
    service.set_prices(c.prices);
    EXPECT_EQ(catalogue_answer(client), c.answer) << c.name;
  }
  const auto prices = count("GET", "/v1/membership/prices");
  service.script("GET", "/v1/plans", Reply::json(503, "<html>busy</html>"));
  EXPECT_EQ(catalogue_answer(client), "ACCOUNT_SERVICE_UNAVAILABLE");
  service.script("GET", "/v1/plans", Reply::json(400, R"({"error":{"code":"PURCHASE_NOT_AVAILABLE"}})"));
  EXPECT_EQ(catalogue_answer(client), "PURCHASE_NOT_AVAILABLE");
  service.script("GET", "/v1/plans", Reply::reset());
  EXPECT_EQ(catalogue_answer(client), "NETWORK_REQUEST_FAILED");
  EXPECT_EQ(count("GET", "/v1/membership/prices"), prices) << "the prices are not asked after the plans failed";
}

// A body of `size` bytes that begins as a PNG does.
std::string png_of(std::size_t size) {
  std::string body(size, 'x');
  body.replace(0, 8, std::string("\x89PNG\r\n\x1a\n", 8));
  return body;
}

Reply image(std::string type, std::string body) {
  Reply reply = Reply::json(200, std::move(body));
  reply.content_type = std::move(type);
  return reply;
}

Reply redirect(std::string location) {
  Reply reply = Reply::json(302, "");
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

class AvatarTest : public AccountTest {
 protected:
  void SetUp() override { sign_in(); }

  // The cached profile's avatar address, with no avatar cached yet.
  void avatar_at(std::string url) {
    account::AccountRuntime& runtime = account::runtime_of(client);
    MutexLock hold(runtime.lock());
    AccountProfile profile = *client.cached_profile();
    profile.avatarUrl = std::move(url);
    client.cache_profile_locked(profile, runtime);
    runtime.view.avatarDataUrl.reset();
  }
  std::optional<std::string> avatar() { return run(account::get_account_avatar(client)); }
};

TEST_F(AvatarTest, AnAvatarUpToTheCeilingIsCachedForTheSession) {
  avatar_at(service.origin() + "/avatars/li.png");
  service.script("GET", "/avatars/li.png", image("IMAGE/PNG; q=1", png_of(524'288)));
  const auto data_url = avatar();
  ASSERT_TRUE(data_url);
  EXPECT_TRUE(data_url->starts_with("data:image/png;base64,iVBORw0KGgp4eHh4"));
  EXPECT_EQ(view().avatarDataUrl, data_url);
  const auto fetched = requests_to("GET", "/avatars/li.png");
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_FALSE(fetched[0].header("authorization")) << "no token goes with it";
  EXPECT_EQ(avatar(), data_url);
  EXPECT_EQ(count("GET", "/avatars/li.png"), 1u) << "the cached one is answered";
}

TEST_F(AvatarTest, EveryFailureAnswersNothing) {
  struct Case {
    std::string_view name;
    Reply reply;
  };
  const Case cases[] = {
      {"one byte over the ceiling", image("image/png", png_of(524'289))},
      {"a type that lies", image("image/jpeg", png_of(64))},
      {"a type it does not take", image("image/gif", "GIF89a")},
      {"no image type", image("", png_of(64))},
      {"a failure status", Reply::json(404, "{}")},
      {"a redirect to plain http", redirect("http://127.0.0.1:9/a.png")},
      {"a redirect with a user name", redirect("https://me@127.0.0.1/a.png")},
      {"a reset connection", Reply::reset()},
  };
  for (const auto& c : cases) {
    avatar_at(service.origin() + "/avatars/x.png");
    service.script("GET", "/avatars/x.png", c.reply);
    EXPECT_FALSE(avatar()) << c.name;
    EXPECT_FALSE(view().avatarDataUrl) << c.name;
  }
}

TEST_F(AvatarTest, ThreeRedirectsAreFollowedAndAFourthIsNot) {
  const std::string origin = service.origin();
  service.script("GET", "/hop/0", redirect("/hop/1"));  // relative to the address it came from
  service.script("GET", "/hop/1", redirect(origin + "/hop/2"));
  service.script("GET", "/hop/2", redirect("3"));
  service.script("GET", "/hop/3", image("image/png", png_of(100)));
  avatar_at(origin + "/hop/0");
  EXPECT_TRUE(avatar());

  service.script("GET", "/far/0", redirect("/far/1"));
  service.script("GET", "/far/1", redirect("/far/2"));
  service.script("GET", "/far/2", redirect("/far/3"));
  service.script("GET", "/far/3", redirect("/far/4"));
  service.script("GET", "/far/4", image("image/png", png_of(100)));
  avatar_at(origin + "/far/0");
  EXPECT_FALSE(avatar());
  EXPECT_EQ(count("GET", "/far/4"), 0u);
}

TEST_F(AvatarTest, AddressesOutsideTheRulesAreNotAsked) {
  const auto sent = service.requests().size();
  for (const std::string url : {"http://127.0.0.1:9/a.png", "https://me@127.0.0.1:9/a.png",
                                "https://me:secret@127.0.0.1:9/a.png", "not a url"}) {
    avatar_at(url);
    EXPECT_FALSE(avatar()) << url;
  }
  client.clear_account();
  EXPECT_FALSE(avatar());
  EXPECT_EQ(service.requests().size(), sent);
}

TEST_F(AvatarTest, ASignOutDuringTheDownloadKeepsItOut) {
  Reply held = image("image/webp", std::string("RIFF\0\0\0\0WEBPVP8 ", 16));
  held.held = true;
  service.script("GET", "/avatars/slow.webp", held);
  avatar_at(service.origin() + "/avatars/slow.webp");
  runtime::Runtime background;
  auto downloading = background.spawn(fakes::as_task(account::get_account_avatar(client)));
  ASSERT_TRUE(eventually([&] { return count("GET", "/avatars/slow.webp") == 1; }));
  run(account::logout(client));
  service.release_held();
  EXPECT_FALSE(downloading.join_blocking());
  EXPECT_FALSE(view().avatarDataUrl);
}

}  // namespace
}  // namespace quorvel::testing
