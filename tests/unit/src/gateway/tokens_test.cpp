#include "src/gateway/tokens.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "base/failure.hpp"

namespace quorvel {
namespace {

using namespace std::chrono;

const system_clock::time_point kNow = sys_seconds(seconds(1'750'000'000));

std::optional<UtcSeconds> expiry_of(std::string_view reply) {
  const auto response = decode_token_response(reply);
  return token_with_expiry(response.expiry, response.access_token, kNow).expires_at;
}

UtcSeconds at(std::int64_t unix_seconds) { return UtcSeconds(seconds(unix_seconds)); }

TEST(TokenExpiry, FirstRuleThatGivesAnInstantWins) {
  struct Case {
    const char* expiry_members;
    std::optional<UtcSeconds> expected;
  };
  const Case cases[] = {
      {R"("expires_at":1700000000,"expires_in":3600)", at(1'700'000'000)},
      {R"("expires_at":"not a date","expires_in":60)", at(1'750'000'060)},
      {R"("expiresIn":60)", at(1'750'000'060)},
      {R"("expires_at":"2026-01-02T03:04:05Z")", at(1'767'323'045)},
      {R"("expiresAt":"2026-01-02T05:04:05.250+02:00")", at(1'767'323'045)},
      {R"("accessExpiresAt":"2026-01-02t03:04:05z")", at(1'767'323'045)},
      {R"("expires_at":1700000000.5,"expiry":1700000001)", at(1'700'000'001)},  // a fraction is ignored
      {R"("expires_at":null,"expiry":"2026-01-02T03:04:05Z")", at(1'767'323'045)},
      {R"("expires_at":99999999999999,"expires_in":5)", at(1'750'000'005)},  // out of range: ignored
      {R"("expires_at":"2026-02-30T00:00:00Z","expires_in":5)", at(1'750'000'005)},
      {R"("expires_in":9223372036854775)", std::nullopt},  // leaves the representable range
      {R"("expires_in":9223372036854776)", std::nullopt},  // above the limit
      {R"("other":1)", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string reply = std::string(R"({"access_token":"a","refresh_token":"r",)") + c.expiry_members + "}";
    EXPECT_EQ(expiry_of(reply), c.expected) << c.expiry_members;
  }
}

TEST(TokenExpiry, KeysGivenTwiceOrOfTheWrongTypeAreInvalid) {
  const char* invalid[] = {
      R"({"access_token":"a","refresh_token":"r","expires_at":1,"expiresAt":2})",
      R"({"access_token":"a","refresh_token":"r","expires_in":1,"expiresIn":1})",
      R"({"access_token":"a","refresh_token":"r","expires_in":-1})",
      R"({"access_token":"a","refresh_token":"r","expires_in":"60"})",
      R"({"access_token":"a"})",
      R"({"access_token":1,"refresh_token":"r"})",
      R"(["a","r"])",
  };
  for (const char* reply : invalid) EXPECT_THROW(decode_token_response(reply), Failure) << reply;
  EXPECT_THROW(decode_account_token_response(R"({"accessToken":"a","refreshToken":"r"})"), Failure);
  EXPECT_THROW(decode_account_token_response(R"({"accessToken":"a","refreshToken":"r","user":{"id":"x"}})"), Failure);
  const auto account = decode_account_token_response(
      R"({"accessToken":"a","refreshToken":"r","user":{"id":null,"displayName":"D"},"expiresIn":10})");
  EXPECT_EQ(account.user.displayName, "D");
  EXPECT_EQ(account.expiry.expires_in, 10u);
}

TEST(CachedToken, UsableOnlyWhileMoreThanFiveSecondsRemain) {
  const auto now = kNow;
  const auto in = [&](int s) { return CachedToken{"t", floor<seconds>(now) + seconds(s)}; };
  EXPECT_TRUE((CachedToken{"t", std::nullopt}.usable(now)));
  EXPECT_TRUE(in(6).usable(now));
  EXPECT_FALSE(in(5).usable(now));
  EXPECT_FALSE(in(4).usable(now));
  EXPECT_FALSE(in(-1).usable(now));
}

// Expiries beyond the clock's nanosecond range (1677 to 2262) used to overflow the comparison.
TEST(CachedToken, ExpiriesAtTheEndsOfTheRangeCompareCorrectly) {
  EXPECT_TRUE((CachedToken{"t", expiry_of(R"({"access_token":"a","refresh_token":"r","expires_at":"9999-12-31T23:59:59Z"})")}
                   .usable(kNow)));
  EXPECT_FALSE((CachedToken{"t", expiry_of(R"({"access_token":"a","refresh_token":"r","expires_at":"1015-01-01T00:00:00Z"})")}
                    .usable(kNow)));
  EXPECT_FALSE((CachedToken{"t", at(-62167219200)}.usable(kNow)));
  EXPECT_TRUE((CachedToken{"t", at(253402300799)}.usable(kNow)));
}

TEST(DeviceCredentials, GeneratedValuesHaveTheirForms) {
  const DeviceCredentials a = DeviceCredentials::generate();
  const DeviceCredentials b = DeviceCredentials::generate();
  EXPECT_TRUE(std::regex_match(a.installation_id,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << a.installation_id;
  EXPECT_TRUE(std::regex_match(a.device_secret, std::regex("[A-Za-z0-9_-]{43}"))) << a.device_secret;
  EXPECT_NE(a.installation_id, b.installation_id);
  EXPECT_NE(a.device_secret, b.device_secret);
  EXPECT_FALSE(a.refresh_token);
}

TEST(DeviceCredentials, StoredAsCompactJsonAndReadInAnyForm) {
  const DeviceCredentials credentials{"i", "s", std::nullopt};
  EXPECT_EQ(json::to_text(credentials), R"({"installation_id":"i","device_secret":"s","refresh_token":null})");
  const char* readable[] = {
      R"({"device_secret":"s","installation_id":"i"})",
      R"({"installation_id":"i","device_secret":"s","refresh_token":"r","other":1})",
      R"(["i","s",null])",
  };
  for (const char* text : readable) {
    const auto read = json::from_text<DeviceCredentials>(text);
    EXPECT_EQ(read.installation_id, "i") << text;
    EXPECT_EQ(read.device_secret, "s") << text;
  }
  EXPECT_THROW(json::from_text<DeviceCredentials>(R"({"installation_id":"i"})"), Failure);
}

}  // namespace
}  // namespace quorvel
