// The gateway's readers of service replies on any body: the bootstrap record and its checks, the
// device and account token replies with their expiry, RFC 3339 instants and semantic versions, and
// the error codes taken from error bodies. Decoding fails only with "JSON_INVALID"; a checked
// bootstrap answers a documented code; expiries stay within years 0 to 9999 and their usability
// check is defined at any clock reading; only allow-listed account codes come out; version
// precedence is a total order.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "fuzz/contract.hpp"
#include "src/gateway/bootstrap.hpp"
#include "src/gateway/request_errors.hpp"
#include "src/gateway/tokens.hpp"

using namespace quorvel;
using namespace std::chrono;

namespace {

// Codes from the checks on a decoded record and codes made from failure text are both compared
// with this one list, so a new code has to be added here or check_bootstrap reports it as
// undocumented.
constexpr std::string_view kBootstrapCodes[] = {"NETWORK_TIMEOUT",
                                                "NETWORK_REQUEST_FAILED",
                                                "MACOS_CLIENT_DISABLED",
                                                "MACOS_SERVICE_MAINTENANCE",
                                                "MACOS_SERVICE_DEGRADED",
                                                "MACOS_SERVICE_STATUS_INVALID",
                                                "PROTOCOL_VERSION_UNSUPPORTED",
                                                "POLICY_VERSION_UNSUPPORTED",
                                                "CLIENT_UPDATE_REQUIRED",
                                                "BOOTSTRAP_INVALID_RESPONSE"};

bool bootstrap_code(std::string_view code) {
  for (const std::string_view known : kBootstrapCodes)
    if (code == known) return true;
  return false;
}

// Seconds since the Unix epoch at 0000-01-01T00:00:00Z; the bound below is 9999-12-31T23:59:59Z.
// Both ends are allowed.
constexpr std::int64_t kYear0 = -62167219200;
constexpr std::int64_t kYear9999End = 253402300799;

void check_expiry(const TokenExpiry& expiry, system_clock::time_point now) {
  const CachedToken token = token_with_expiry(expiry, "token", now);
  if (!token.expires_at) {
    fuzz::require(token.usable(now), "a token without expiry is usable");
    return;
  }
  const std::int64_t at = token.expires_at->time_since_epoch().count();
  fuzz::require(at >= kYear0 && at <= kYear9999End, "an expiry lies within years 0 to 9999");
  // Rounding down drops the fraction before the five-second margin is added. With now at 1.9 s the
  // base is 1, so an expiry at 6 is already unusable and one at 7 is usable.
  const std::int64_t base = floor<seconds>(now).time_since_epoch().count();
  fuzz::require(token.usable(now) == (at > base + 5), "usable exactly while the expiry is more than 5 s away");
  // With both absolute fields empty, expires_in is the only source left for the expiry. The cast
  // turns a negative difference into a huge unsigned number, so an expiry before now does not pass
  // as a small one.
  if (!expiry.expires_at && !expiry.expiry)
    fuzz::require(static_cast<std::uint64_t>(at - base) == *expiry.expires_in, "expires_in counts from now");
}

void check_bootstrap(std::string_view body) {
  DesktopBootstrap record;
  if (!fuzz::only_codes({json::kInvalid}, "decode_bootstrap", [&] { record = gateway::decode_bootstrap(body); }))
    return;
  // This second decode runs outside only_codes, because the text written from an accepted record
  // has to decode without any failure. The written texts are compared, which needs no equality on
  // the record type.
  const DesktopBootstrap again = gateway::decode_bootstrap(json::to_text(record));
  fuzz::require(json::to_text(again) == json::to_text(record), "a bootstrap record reads back as itself");
  if (const auto code = gateway::validate_bootstrap(record)) {
    // The answer is held to the list only when minimumVersion parses as a semantic version;
    // otherwise the code goes unchecked.
    if (gateway::parse_semantic_version(record.minimumVersion))
      fuzz::require(bootstrap_code(*code), "a bootstrap check answers a documented code", *code);
  }
  const BootstrapFailure failure = BootstrapFailure::from_message(body);
  fuzz::require(bootstrap_code(failure.code) && !failure.http_status, "a failure text becomes a documented code");
}

void check_versions(std::string_view a_text, std::string_view b_text) {
  const auto a = gateway::parse_semantic_version(a_text);
  const auto b = gateway::parse_semantic_version(b_text);
  // Only the first text gets this self-comparison, and it runs even when the second does not
  // parse. The caller's swapped call covers the other text.
  if (a) fuzz::require(gateway::compare_versions(*a, *a) == 0, "a version equals itself");
  if (!a || !b) return;
  const int ab = gateway::compare_versions(*a, *b);
  const int ba = gateway::compare_versions(*b, *a);
  // Only the signs matter, not the size of the results: -1 one way and 1 the other passes, and
  // zero must be zero both ways.
  fuzz::require((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0), "version precedence is antisymmetric");
  if (a_text == b_text) fuzz::require(ab == 0, "equal texts are equal versions");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // The integer is a raw tick count of the system clock. With nanosecond ticks the range runs from
  // 1970 to the start of 2100, and the product still fits in 64 bits.
  const auto now = system_clock::time_point(system_clock::duration(
      input.ConsumeIntegralInRange<std::int64_t>(0, std::int64_t{4'102'444'800} * 1'000'000'000)));
  const unsigned status = input.ConsumeIntegralInRange(100u, 599u);
  const std::string other = input.ConsumeRandomLengthString(64);
  // The body takes every byte that is left, so it must be read after the clock, the status and the
  // other text.
  const std::string body = input.ConsumeRemainingBytesAsString();

  check_bootstrap(body);
  check_versions(body, other);
  check_versions(other, body);

  TokenResponse device;
  if (fuzz::only_codes({json::kInvalid}, "decode_token_response", [&] { device = decode_token_response(body); }))
    check_expiry(device.expiry, now);
  AccountTokenResponse account;
  if (fuzz::only_codes({json::kInvalid}, "decode_account_token_response",
                       [&] { account = decode_account_token_response(body); }))
    check_expiry(account.expiry, now);

  if (const auto instant = parse_rfc3339(body)) {
    const std::int64_t at = instant->time_since_epoch().count();
    fuzz::require(at >= kYear0 && at <= kYear9999End, "an RFC 3339 instant lies within years 0 to 9999");
  }

  std::optional<std::string> code;
  // An empty list permits no failure code at all, so these readers must cope with any body.
  fuzz::only_codes({}, "error_body_code", [&] { code = gateway::error_body_code(body); });
  std::string origin;
  fuzz::only_codes({}, "public_origin", [&] { origin = gateway::public_origin(body); });
  const net::Response reply{status, {}, body};
  std::string account_code;
  fuzz::only_codes({}, "decode_account_error", [&] { account_code = gateway::account::decode_account_error(reply); });
  // An unlisted code would come back as the fallback and differ from itself, so equality shows
  // that the code is listed.
  fuzz::require(account_code == gateway::account::safe_account_code(account_code, "FALLBACK"),
                "an account error code is on the allow-list", account_code);
  // An unlisted body code gives ACCOUNT_SERVICE_UNAVAILABLE on both sides. A body without a code
  // gets only the allow-list check above.
  if (code)
    fuzz::require(account_code == gateway::account::safe_account_code(*code, "ACCOUNT_SERVICE_UNAVAILABLE"),
                  "the account code is the body's code when allow-listed");
  return 0;
}
