/*
 * Checks the tokens and device credentials the client holds: how an expiry is read from a reply,
 * when a cached token may still be used, how credentials are generated and stored, and whether
 * secrets are gone from memory afterwards. A reply is decoded first and its expiry members are
 * then resolved against a given time, so the expiry tests use the fixed kNow and do not depend on
 * the real clock. The memory tests build an object in a local buffer, destroy it there and search
 * the bytes left behind.
 */
#include "src/gateway/tokens.hpp"

#include <memory>
#include <new>
#include <regex>

#include <gtest/gtest.h>

#include "base/failure.hpp"

namespace quorvel {
namespace {

using namespace std::chrono;

// Whole seconds, so relative expiries can be checked by simple addition: 60 seconds from here is
// 1'750'000'060.
const system_clock::time_point kNow = sys_seconds(seconds(1'750'000'000));

// Runs both steps as one: decoding may throw for a malformed reply, while an expiry that is well
// typed but unusable gives an empty result.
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
  // Absolute members are tried before relative ones, and a value that gives no instant lets the
  // next rule decide. With "not a date" and 60 seconds the result is kNow + 60; 30 February is
  // skipped in the same way. In the +02:00 case 05:04:05.250 becomes 03:04:05 UTC, with the
  // fraction cut off. If no rule gives an instant, the token has no known expiry and the reply is
  // still accepted.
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
  // The two spellings of one member count as the same key, so giving both is a repetition even
  // when the values agree, as with 1 and 1. A negative or textual expires_in is an error here,
  // unlike an unreadable expires_at, which is only skipped.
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
  // An account reply also needs its user. A user whose id is a string is refused, while a null id
  // is accepted below.
  EXPECT_THROW(decode_account_token_response(R"({"accessToken":"a","refreshToken":"r"})"), Failure);
  EXPECT_THROW(decode_account_token_response(R"({"accessToken":"a","refreshToken":"r","user":{"id":"x"}})"), Failure);
  const auto account = decode_account_token_response(
      R"({"accessToken":"a","refreshToken":"r","user":{"id":null,"displayName":"D"},"expiresIn":10})");
  EXPECT_EQ(account.user.displayName, "D");
  EXPECT_EQ(account.expiry.expires_in, 10u);
}

TEST(CachedToken, UsableOnlyWhileMoreThanFiveSecondsRemain) {
  const auto now = kNow;
  // Expiries are built from the current second, so the number passed in is the number of seconds
  // left.
  const auto in = [&](int s) { return CachedToken{"t", floor<seconds>(now) + seconds(s)}; };
  // Without a known expiry the token counts as usable; the client cannot tell in advance that it
  // has run out.
  EXPECT_TRUE((CachedToken{"t", std::nullopt}.usable(now)));
  EXPECT_TRUE(in(6).usable(now));
  EXPECT_FALSE(in(5).usable(now));
  EXPECT_FALSE(in(4).usable(now));
  EXPECT_FALSE(in(-1).usable(now));
}

// An expiry outside the clock's nanoseconds (before 1677-09-21, after 2262-04-11) used to overflow
// the comparison: a token valid until 9999 was expired at once, and one dead since 1015 was usable.
TEST(CachedToken, ExpiriesOutsideTheClocksRangeCompareInSeconds) {
  struct Case {
    const char* expiry_members;
    bool usable;
  };
  // The 2262 and 1677 dates lie just outside the clock's range, one at each end, and the others
  // far beyond it. The relative case adds 200000000000 seconds to kNow, so the sum has to be
  // formed in seconds too.
  const Case cases[] = {
      {R"("expires_at":"9999-12-31T23:59:59Z")", true},
      {R"("expires_at":253402300799)", true},
      {R"("expires_in":200000000000)", true},  // about the year 8364
      {R"("expires_at":"2262-04-12T00:00:00Z")", true},
      {R"("expires_at":"1677-09-21T00:00:00Z")", false},
      {R"("expires_at":"1015-06-01T00:00:00Z")", false},
      {R"("expires_at":-62167219200)", false},  // the year 0
  };
  for (const auto& c : cases) {
    const std::string reply = std::string(R"({"access_token":"a","refresh_token":"r",)") + c.expiry_members + "}";
    const auto response = decode_token_response(reply);
    const CachedToken token = token_with_expiry(response.expiry, response.access_token, kNow);
    // Without this check the usable cases could pass for the wrong reason, because a token with no
    // expiry is usable as well.
    ASSERT_TRUE(token.expires_at) << c.expiry_members;
    EXPECT_EQ(token.usable(kNow), c.usable) << c.expiry_members;
    // The two answers are opposites here only because these expiries are far from now. With one to
    // five seconds left a token is neither usable nor expired.
    EXPECT_EQ(token.expired(kNow), !c.usable) << c.expiry_members;
  }
  // The clock's own ends against expiries beyond them.
  const CachedToken late{"t", at(253'402'300'799)};
  const CachedToken early{"t", at(-29'969'510'400)};  // 1020-04-01
  // At the clock's maximum there is no room to add the five-second margin in the clock's own unit,
  // so this fails if the comparison is done there.
  EXPECT_TRUE(late.usable(system_clock::time_point::max()));
  EXPECT_FALSE(late.expired(system_clock::time_point::max()));
  EXPECT_FALSE(early.usable(system_clock::time_point::min()));
  EXPECT_TRUE(early.expired(system_clock::time_point::min()));
}

TEST(CachedToken, ExpiredOnlyWhenTheExpiryIsNotLaterThanNow) {
  // Half a second past the full second tests the rounding: in(0) lies 0.5 seconds back and is
  // expired, in(1) lies 0.5 seconds ahead and is not. In(6) leaves 5.5 seconds and is usable,
  // in(5) leaves 4.5 and is not.
  const auto now = kNow + 500ms;
  const auto in = [&](int s) { return CachedToken{"t", floor<seconds>(now) + seconds(s)}; };
  EXPECT_FALSE((CachedToken{"t", std::nullopt}.expired(now)));
  EXPECT_FALSE(in(1).expired(now));
  EXPECT_TRUE(in(0).expired(now));
  EXPECT_TRUE(in(-1).expired(now));
  EXPECT_TRUE(in(6).usable(now));
  EXPECT_FALSE(in(5).usable(now));
}

TEST(DeviceCredentials, GeneratedValuesHaveTheirForms) {
  const DeviceCredentials a = DeviceCredentials::generate();
  const DeviceCredentials b = DeviceCredentials::generate();
  // The form is that of a random UUID: a 4 opens the third group and one of 8, 9, a or b the
  // fourth. The match covers the whole string, so extra characters fail.
  EXPECT_TRUE(std::regex_match(a.installation_id,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << a.installation_id;
  // 43 characters of the URL-safe base64 alphabet, with no padding sign.
  EXPECT_TRUE(std::regex_match(a.device_secret, std::regex("[A-Za-z0-9_-]{43}"))) << a.device_secret;
  EXPECT_NE(a.installation_id, b.installation_id);
  EXPECT_NE(a.device_secret, b.device_secret);
  // A new device has no refresh token until one is given to it.
  EXPECT_FALSE(a.refresh_token);
}

TEST(DeviceCredentials, StoredAsCompactJsonAndReadInAnyForm) {
  const DeviceCredentials credentials{"i", "s", std::nullopt};
  // The exact text matters: member order is fixed, there are no spaces, and a missing refresh
  // token is written as null.
  EXPECT_EQ(json::to_text(credentials), R"({"installation_id":"i","device_secret":"s","refresh_token":null})");
  // Reading is more lenient than writing: members may come in another order, the refresh token may
  // be absent, unknown members are ignored, and an array is read by position. The installation id
  // and the secret are still required.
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

// The bytes a value occupied, read after it was changed by `use` and destroyed in place. Secrets
// shorter than 16 bytes live inside the string itself, so what a destructor leaves shows here.
template <class T, class Use>
std::string storage_after_drop(Use use) {
  // The buffer belongs to this function and outlives the object, so its bytes can be copied after
  // the destructor has run. The alignment is needed for constructing a T in it.
  alignas(T) unsigned char storage[sizeof(T)];
  T* value = ::new (static_cast<void*>(storage)) T{};
  use(*value);
  std::destroy_at(value);
  // The size is passed explicitly because the bytes contain zeros, at which a copy from a plain
  // character pointer would end.
  return std::string(reinterpret_cast<const char*>(storage), sizeof storage);
}

// The device secret and refresh tokens used to stay in memory after their holder was dropped.
TEST(TokenSecrets, AreWipedWhenReplacedOrDropped) {
  const auto absent = [](const std::string& storage, std::string_view secret) {
    return storage.find(secret) == std::string::npos;
  };
  // The sample secrets have to stay short. A longer one would sit on the heap with only a pointer
  // in these bytes, and the search would find nothing even if it had not been wiped.
  EXPECT_TRUE(absent(storage_after_drop<DeviceCredentials>([](DeviceCredentials& c) {
                       c = DeviceCredentials{"id", "device-s3cret", "refresh-t0ken"};
                     }),
                     "device-s3cret"));
  EXPECT_TRUE(
      absent(storage_after_drop<DeviceCredentials>([](DeviceCredentials& c) { c.refresh_token = "refresh-t0ken"; }),
             "refresh-t0ken"));
  // Replaced by a shorter token: the old one's tail would remain in the reused buffer.
  EXPECT_TRUE(absent(storage_after_drop<DeviceCredentials>([](DeviceCredentials& c) {
                       // Writing "new" and its terminator covers just the first four characters,
                       // "old-", of the earlier token. What could survive is "refresh-t0k", so the
                       // search is for a piece of that tail; looking for the whole old token would
                       // succeed without any wiping.
                       c.refresh_token = "old-refresh-t0k";
                       c = DeviceCredentials{"id", "s", "new"};
                       EXPECT_EQ(c.refresh_token, "new");
                     }),
                     "fresh-t0k"));
  EXPECT_TRUE(absent(storage_after_drop<TokenResponse>([](TokenResponse& r) { r.refresh_token = "refresh-t0ken"; }),
                     "refresh-t0ken"));
  EXPECT_TRUE(absent(storage_after_drop<AccountTokenResponse>([](AccountTokenResponse& r) {
                       // Here the token arrives by assignment from a decoded reply, so the check
                       // also covers a value moved or copied into the holder. The empty user
                       // object is enough for decoding.
                       r = decode_account_token_response(
                           R"({"accessToken":"a","refreshToken":"refresh-t0ken","user":{}})");
                     }),
                     "refresh-t0ken"));
}

}  // namespace
}  // namespace quorvel
