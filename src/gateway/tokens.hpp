// Device credentials and the service's token replies: their JSON forms, the expiry rules of a
// reply and the cached-token pair with its 5 s usability margin. Pure values and functions.
// Decoding failures throw quorvel::Failure "JSON_INVALID: ...".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace quorvel {

using UtcSeconds = std::chrono::sys_seconds;

struct DeviceCredentials {
  std::string installation_id;  // version-4 UUID, hyphenated lower case
  std::string device_secret;    // 32 random bytes, URL-safe base64 without padding
  std::optional<std::string> refresh_token;

  // New credentials from a cryptographically secure generator, without a refresh token.
  static DeviceCredentials generate();

  // The device secret and the refresh token are wiped when replaced or dropped.
  DeviceCredentials& operator=(const DeviceCredentials& other);
  ~DeviceCredentials();
};

// The expiry keys of a token reply as they were given (null counts as absent).
struct TokenExpiry {
  std::optional<std::uint64_t> expires_in;
  std::optional<json::Value> expires_at;
  std::optional<json::Value> expiry;

  // Reads the expiry keys of a reply object; a key given twice under its spellings is invalid.
  static TokenExpiry read(const json::Value& reply);
};

// A token with its optional absolute expiry. Usable while it has no expiry or the expiry lies
// strictly later than now + 5 s. Both checks compare in whole seconds: an expiry may lie anywhere
// in the years 0 to 9999, beyond what the clock's nanoseconds hold (1677 to 2262).
struct CachedToken {
  std::string token;
  std::optional<UtcSeconds> expires_at;

  bool usable(std::chrono::system_clock::time_point now) const;
  // The expiry is present and not later than now.
  bool expired(std::chrono::system_clock::time_point now) const;
};

// The pair for `access_token`: absolute expires_at, then expiry, then now + expires_in.
CachedToken token_with_expiry(const TokenExpiry& expiry, std::string access_token,
                              std::chrono::system_clock::time_point now);

// The refresh token of a reply is wiped when replaced or dropped.
struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  TokenExpiry expiry;

  TokenResponse& operator=(const TokenResponse& other);
  ~TokenResponse();
};

struct AccountProfile {
  std::optional<std::string> id;  // a UUID
  std::optional<std::string> displayName;
  std::optional<std::string> avatarUrl;
};

struct AccountTokenResponse {
  std::string accessToken;
  std::string refreshToken;
  AccountProfile user;
  TokenExpiry expiry;

  AccountTokenResponse& operator=(const AccountTokenResponse& other);
  ~AccountTokenResponse();
};

TokenResponse decode_token_response(std::string_view body);
AccountTokenResponse decode_account_token_response(std::string_view body);
// The body of GET /v1/me: one AccountProfile object.
AccountProfile decode_account_profile(std::string_view body);

// An RFC 3339 date-time as a UTC instant; nothing when it does not parse or is out of range.
std::optional<UtcSeconds> parse_rfc3339(std::string_view text);

}  // namespace quorvel

namespace quorvel::json {
template <>
struct Record<DeviceCredentials> {
  static constexpr std::string_view name = "DeviceCredentials";
  static constexpr auto fields = std::make_tuple(field("installation_id", &DeviceCredentials::installation_id),
                                                 field("device_secret", &DeviceCredentials::device_secret),
                                                 field("refresh_token", &DeviceCredentials::refresh_token));
};
}  // namespace quorvel::json
