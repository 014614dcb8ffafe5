/*
 * Decodes JSON token replies and profiles into plain structs and turns a reply's expiry keys into
 * one absolute instant. The decoders parse a body, check it field by field and report a bad one
 * through json::fail. Absolute expiry values are only stored raw at that stage; token_with_expiry
 * interprets them later and passes over those it can't use. Structs that hold a device secret or
 * refresh token overwrite the old bytes before a copy assignment and again in the destructor.
 */
#include "src/gateway/tokens.hpp"

#include <array>
#include <charconv>
#include <limits>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "base/base64.hpp"
#include "base/failure.hpp"
#include "base/rfc3339.hpp"

namespace quorvel {
namespace {

using namespace std::chrono;

// Instants from year 0 to year 9999; beyond is "outside the representable range".
constexpr std::int64_t kMinUnixSeconds = -62167219200;
constexpr std::int64_t kMaxUnixSeconds = 253402300799;
// Small enough for int64, so the casts in token_with_expiry keep the value.
constexpr std::uint64_t kMaxExpiresIn = 9'223'372'036'854'775;

// Both bounds are inclusive: 253402300799 gives an instant, 253402300800 gives nothing.
std::optional<UtcSeconds> from_unix(std::int64_t seconds) {
  if (seconds < kMinUnixSeconds || seconds > kMaxUnixSeconds) return std::nullopt;
  return UtcSeconds(std::chrono::seconds(seconds));
}

// One absolute-expiry value: an integer Unix time or an RFC 3339 text; anything else is ignored.
std::optional<UtcSeconds> absolute(const std::optional<json::Value>& value) {
  if (!value) return std::nullopt;
  if (value->is_number_integer() && !value->is_number_unsigned()) return from_unix(value->get<std::int64_t>());
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    // Without this test the cast could turn a huge value into a plausible one: 2^64 - 1 would
    // become -1, one second before 1970, which from_unix accepts.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return from_unix(static_cast<std::int64_t>(v));
  }
  if (value->is_string()) return parse_rfc3339(value->get_ref<const std::string&>());
  return std::nullopt;
}

// The value under any of the spellings; two spellings present make the reply invalid.
const json::Value* one_of(const json::Value& reply, std::initializer_list<std::string_view> spellings) {
  const json::Value* found = nullptr;
  for (const auto key : spellings) {
    const auto it = reply.find(key);
    if (it == reply.end()) continue;
    // A null still counts as given here, because nulls are filtered only after the loop:
    // expires_in null beside expiresIn 60 fails.
    if (found) json::fail("expiry key given twice: " + std::string(key));
    found = &*it;
  }
  return found && !found->is_null() ? found : nullptr;
}

// Null is present but not a string, so it fails like any other wrong type; an empty string passes.
std::string required_string(const json::Value& reply, std::string_view key) {
  const auto it = reply.find(key);
  if (it == reply.end()) json::fail("missing field " + std::string(key));
  if (!it->is_string()) json::fail("field " + std::string(key) + " is not a string");
  return it->get<std::string>();
}

// Absent and null both read as nothing, but a value of another type still makes the whole reply
// invalid.
std::optional<std::string> optional_string(const json::Value& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) json::fail("field " + std::string(key) + " is not a string");
  return it->get<std::string>();
}

AccountProfile read_profile(const json::Value& user) {
  AccountProfile profile;
  profile.id = optional_string(user, "id");
  if (profile.id) {
    try {
      // Run only for its exception on malformed text; the parsed UUID is discarded and the id
      // keeps the spelling it was received in.
      boost::uuids::string_generator()(*profile.id);
    } catch (const std::exception&) { json::fail("user id is not a UUID"); }
  }
  profile.displayName = optional_string(user, "displayName");
  profile.avatarUrl = optional_string(user, "avatarUrl");
  return profile;
}

json::Value object_of(std::string_view body) {
  json::Value reply = json::parse(body);
  if (!reply.is_object()) json::fail("a token reply is not an object");
  return reply;
}

// OPENSSL_cleanse rather than memset, which a compiler may drop when the memory is not read again.
// The string keeps its length, so callers assign to it or let it go right after.
void wipe(std::string& secret) { OPENSSL_cleanse(secret.data(), secret.size()); }
void wipe(std::optional<std::string>& secret) {
  if (secret) wipe(*secret);
}

}  // namespace

DeviceCredentials DeviceCredentials::generate() {
  std::array<unsigned char, 32> secret{};
  // RAND_bytes reports success as 1 only; any other result must not lead to credentials built from
  // the zeroed array.
  if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1) throw Failure("DEVICE_SECRET_UNAVAILABLE");
  std::string encoded = base64::encode_url(secret);
  OPENSSL_cleanse(secret.data(), secret.size());
  boost::uuids::random_generator uuids;
  // The encoded text is copied in, not moved, so the local still holds its own copy for the wipe
  // that follows.
  DeviceCredentials fresh{boost::uuids::to_string(uuids()), encoded, std::nullopt};
  wipe(encoded);
  return fresh;
}

DeviceCredentials& DeviceCredentials::operator=(const DeviceCredentials& other) {
  // Needed for correctness, not speed: on self-assignment the wipes below would zero the very
  // values about to be copied.
  if (this == &other) return *this;
  // Wiping comes before assigning, since the assignment may free the old buffer or overwrite just
  // the start of it with a shorter text.
  wipe(device_secret);
  wipe(refresh_token);
  installation_id = other.installation_id;
  device_secret = other.device_secret;
  refresh_token = other.refresh_token;
  return *this;
}

// Declaring a destructor suppresses the implicit move operations, so a std::move of this type
// copies and the source still wipes its own secrets here.
DeviceCredentials::~DeviceCredentials() {
  wipe(device_secret);
  wipe(refresh_token);
}

TokenResponse& TokenResponse::operator=(const TokenResponse& other) {
  if (this == &other) return *this;
  wipe(refresh_token);
  access_token = other.access_token;
  refresh_token = other.refresh_token;
  expiry = other.expiry;
  return *this;
}

TokenResponse::~TokenResponse() { wipe(refresh_token); }

AccountTokenResponse& AccountTokenResponse::operator=(const AccountTokenResponse& other) {
  if (this == &other) return *this;
  wipe(refreshToken);
  accessToken = other.accessToken;
  refreshToken = other.refreshToken;
  user = other.user;
  expiry = other.expiry;
  return *this;
}

AccountTokenResponse::~AccountTokenResponse() { wipe(refreshToken); }

TokenExpiry TokenExpiry::read(const json::Value& reply) {
  TokenExpiry expiry;
  if (const json::Value* in = one_of(reply, {"expires_in", "expiresIn"})) {
    // Zero is accepted; -1, 3600.5 and the text "3600" all fail the decoding.
    if (!in->is_number_unsigned() && !(in->is_number_integer() && in->get<std::int64_t>() >= 0))
      json::fail("expires_in is not an unsigned integer");
    expiry.expires_in = in->get<std::uint64_t>();
  }
  // The type is not checked here: a value such as true is stored and later ignored by absolute(),
  // so it does not fail the reply.
  if (const json::Value* at = one_of(reply, {"expires_at", "expiresAt", "accessExpiresAt"})) expiry.expires_at = *at;
  if (const json::Value* other = one_of(reply, {"expiry"})) expiry.expiry = *other;
  return expiry;
}

bool CachedToken::usable(system_clock::time_point now) const {
  // For whole seconds E: E > now exactly when E > now rounded down to its second.
  return !expires_at || *expires_at - 5s > floor<seconds>(now);
}

// Not the opposite of usable(): with now at second 100, an expiry of 100 is expired, 106 is
// usable, and 101 to 105 are neither.
bool CachedToken::expired(system_clock::time_point now) const {
  return expires_at && *expires_at <= floor<seconds>(now);
}

CachedToken token_with_expiry(const TokenExpiry& expiry, std::string access_token, system_clock::time_point now) {
  CachedToken token{std::move(access_token), absolute(expiry.expires_at)};
  // Each fallback also applies when the earlier key was present but unusable, for instance an
  // unparsable text.
  if (!token.expires_at) token.expires_at = absolute(expiry.expiry);
  if (!token.expires_at && expiry.expires_in && *expiry.expires_in <= kMaxExpiresIn) {
    const std::int64_t base = floor<seconds>(now).time_since_epoch().count();
    // Compares by subtraction so the sum below can't overflow. A base of 1700000000 with 3600
    // gives 1700003600; a lifetime reaching past the year 9999 leaves the token without an expiry,
    // and usable() then holds for it.
    if (static_cast<std::int64_t>(*expiry.expires_in) <= kMaxUnixSeconds - base)
      token.expires_at = from_unix(base + static_cast<std::int64_t>(*expiry.expires_in));
  }
  return token;
}

TokenResponse decode_token_response(std::string_view body) {
  const json::Value reply = object_of(body);
  return {required_string(reply, "access_token"), required_string(reply, "refresh_token"), TokenExpiry::read(reply)};
}

AccountTokenResponse decode_account_token_response(std::string_view body) {
  const json::Value reply = object_of(body);
  AccountTokenResponse response;
  response.accessToken = required_string(reply, "accessToken");
  response.refreshToken = required_string(reply, "refreshToken");
  const auto user = reply.find("user");
  // The object itself is mandatory, although each of its fields may be absent or null.
  if (user == reply.end() || !user->is_object()) json::fail("user is missing or not an object");
  response.user = read_profile(*user);
  response.expiry = TokenExpiry::read(reply);
  return response;
}

AccountProfile decode_account_profile(std::string_view body) {
  const json::Value profile = json::parse(body);
  if (!profile.is_object()) json::fail("a profile is not an object");
  return read_profile(profile);
}

std::optional<UtcSeconds> parse_rfc3339(std::string_view s) {
  const auto instant = rfc3339::parse(s);
  if (!instant) return std::nullopt;
  return UtcSeconds(std::chrono::seconds(instant->seconds));
}

}  // namespace quorvel
