/*
 * Reduces recognition failures of several kinds to codes from fixed tables. An exception chain is
 * searched link by link, a refused handshake is read from its JSON body and then its status, and a
 * transport failure is mapped by its own code and by whether the socket was already open. These
 * paths share known_asr_code, which keeps unlisted text sent by the service out of the result. The
 * busy check stands apart and compares one exact reply. No state is kept between calls.
 */
#include "src/streaming/asr_codes.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "base/failure.hpp"
#include "base/json_readers.hpp"
#include "base/text.hpp"
#include "src/net/websocket.hpp"

namespace quorvel::streaming {
namespace {

// The array size must equal the number of names. A larger size would leave empty views at the end,
// and an empty text would then count as a known code.
constexpr std::array<std::string_view, 56> kAsrCodes = {"ACCOUNT_REQUIRED",
                                                        "ACCOUNT_SESSION_EXPIRED",
                                                        "ACCOUNT_SESSION_REVOKED",
                                                        "ACCOUNT_UNAUTHORIZED",
                                                        "ANDROID_BETA_NOT_INVITED",
                                                        "ASR_BUDGET_INVALID",
                                                        "ASR_BUDGET_TIMEOUT",
                                                        "ASR_CACHE_EXHAUSTED",
                                                        "ASR_CONNECTION_RELEASE_UNCONFIRMED",
                                                        "ASR_DEVICE_BUSY",
                                                        "ASR_EARLY_TERMINAL",
                                                        "ASR_EMPTY",
                                                        "ASR_SEGMENT_DELAY_EXCEEDED",
                                                        "ASR_SETTLEMENT_UNCERTAIN",
                                                        "ASR_STREAM_AUTH_REJECTED",
                                                        "ASR_STREAM_BACKPRESSURE",
                                                        "ASR_STREAM_CANCELLED",
                                                        "ASR_STREAM_CLOSED",
                                                        "ASR_STREAM_DNS_FAILED",
                                                        "ASR_STREAM_FAILED",
                                                        "ASR_STREAM_HANDSHAKE_FAILED",
                                                        "ASR_STREAM_PROTOCOL_FAILED",
                                                        "ASR_STREAM_RATE_LIMITED",
                                                        "ASR_STREAM_RESPONSE_INVALID",
                                                        "ASR_STREAM_SERVICE_UNAVAILABLE",
                                                        "ASR_STREAM_TIMEOUT",
                                                        "ASR_STREAM_TLS_FAILED",
                                                        "ASR_STREAM_UNAVAILABLE",
                                                        "ASR_STREAM_URL_INVALID",
                                                        "AUDIO_CAPTURE_FAILED",
                                                        "AUTH_EXPIRED",
                                                        "AUTH_REFRESH_FAILED",
                                                        "CLOUD_DICTATION_DISABLED",
                                                        "CLOUD_DICTATION_UNAVAILABLE",
                                                        "EMPTY_AUDIO",
                                                        "EMPTY_TRANSCRIPT",
                                                        "MACOS_CLIENT_DISABLED",
                                                        "MACOS_SERVICE_MAINTENANCE",
                                                        "MANAGED_AUDIO_QUOTA_EXHAUSTED",
                                                        "MICROPHONE_CONFIG_UNAVAILABLE",
                                                        "MICROPHONE_START_FAILED",
                                                        "MICROPHONE_UNAVAILABLE",
                                                        "MOBILE_V1_DISABLED",
                                                        "NETWORK_REQUEST_FAILED",
                                                        "NETWORK_TIMEOUT",
                                                        "PROTOCOL_VERSION_UNSUPPORTED",
                                                        "QUOTA_UNAVAILABLE",
                                                        "STREAM_CONNECT_FAILED",
                                                        "STREAM_CONNECT_TIMEOUT",
                                                        "TEMP_AUDIO_AUTHENTICATION_FAILED",
                                                        "TEMP_AUDIO_BACKPRESSURE",
                                                        "TEMP_AUDIO_ENCRYPTION_FAILED",
                                                        "TEMP_AUDIO_LIMIT_EXCEEDED",
                                                        "TEMP_AUDIO_WRITER_PANICKED",
                                                        "UNSUPPORTED_MICROPHONE_FORMAT",
                                                        "UPSTREAM_FAILED"};

// Maps a message to the code reported for it; the last two names fold into "KEYCHAIN_UNAVAILABLE".
// These codes are absent from kAsrCodes, so a service reply naming one is not accepted; only the
// local error chain can yield them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kKeychainCodes = {{
    {"KEYCHAIN_AUTH_FAILED", "KEYCHAIN_AUTH_FAILED"},
    {"KEYCHAIN_UNAVAILABLE", "KEYCHAIN_UNAVAILABLE"},
    {"KEYCHAIN_AUTH_CANCELLED", "KEYCHAIN_AUTH_CANCELLED"},
    {"KEYCHAIN_INTERACTION_NOT_ALLOWED", "KEYCHAIN_INTERACTION_NOT_ALLOWED"},
    {"DEVICE_KEYCHAIN_UNAVAILABLE", "KEYCHAIN_UNAVAILABLE"},
    {"ACCOUNT_KEYCHAIN_UNAVAILABLE", "KEYCHAIN_UNAVAILABLE"},
}};

constexpr std::string_view kBusyText = "one active ASR session is allowed";
constexpr std::size_t kBusyBodyLimit = 4096;

// Lowers ASCII letters only, so new markers must be written in lower case. A marker may stand
// anywhere: "DNS error" matches through "dns".
bool is_dns_text(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const std::string_view marker :
       {"dns", "failed to lookup address", "failed to resolve", "nodename nor servname", "name or service not known"})
    if (lower.find(marker) != std::string::npos) return true;
  return false;
}

// Reads a decimal header value with at most one leading plus: "+12" gives 12, while "", "+", " 12"
// and "1,2" give nothing.
std::optional<std::uint64_t> parse_length(std::string_view value) {
  for (const char c : value)
    if (!(c == '\t' || (c >= ' ' && c <= '~'))) return std::nullopt;
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n never wraps. With n at 1844674407370955161, digit 5 still
    // fits and gives the 64-bit maximum, while digit 6 lowers the bound to 1844674407370955160 and
    // is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// Repeated headers stay separate entries, which lets callers tell one value from several. The
// views borrow the header text, so the reply must outlive them.
std::vector<std::string_view> header_values(const net::Response& reply, std::string_view name) {
  std::vector<std::string_view> values;
  for (const auto& header : reply.headers)
    if (text::equals_ignore_ascii_case(header.name, name)) values.push_back(header.value);
  return values;
}

}  // namespace

std::optional<std::string_view> known_asr_code(std::string_view text) {
  // This test must come before the search: the name is also in kAsrCodes and would otherwise be
  // returned unchanged.
  if (text == "EMPTY_TRANSCRIPT") return std::string_view("ASR_EMPTY");
  const auto it = std::find(kAsrCodes.begin(), kAsrCodes.end(), text);
  if (it == kAsrCodes.end()) return std::nullopt;
  return *it;
}

std::string asr_error_code(const std::exception& error) {
  for (const std::exception* link : failure_chain(error)) {
    const auto* failure = dynamic_cast<const Failure*>(link);
    // The whole message is compared, so a code followed by a detail text does not match and the
    // search moves on to the next inner link.
    const std::string_view message = failure ? std::string_view(failure->what()) : std::string_view(link->what());
    for (const auto& [name, code] : kKeychainCodes)
      if (message == name) return std::string(code);
    if (const auto code = known_asr_code(message)) return std::string(*code);
  }
  return "ASR_STREAM_FAILED";
}

// A body that is not a JSON object, or that names no allowed code, falls through to the status.
// The busy text in "error" is not a code, so a 429 carrying it ends as "ASR_STREAM_RATE_LIMITED";
// telling that case apart is left to is_device_busy.
std::string refusal_code(const net::Response& reply) {
  const std::optional<json::Value> parsed = json::try_parse(reply.body);
  if (parsed && parsed->is_object()) {
    const json::Value& body = *parsed;
    const auto accepted = [](const json::Value* value) -> std::optional<std::string> {
      // The type is checked first because get_ref throws when the value is not a string. A missing
      // member arrives here as null.
      if (!value || !value->is_string()) return std::nullopt;
      const auto code = known_asr_code(value->get_ref<const std::string&>());
      return code ? std::optional<std::string>(std::string(*code)) : std::nullopt;
    };
    const auto member = [&](const char* key) -> const json::Value* {
      const auto it = body.find(key);
      return it == body.end() ? nullptr : &*it;
    };
    const json::Value* nested = nullptr;
    // "error" may be an object holding a code or a plain string. Only the object form sets nested;
    // the string form is tried last.
    if (const auto* error = member("error"); error && error->is_object()) {
      const auto it = error->find("code");
      if (it != error->end()) nested = &*it;
    }
    // An unlisted code does not end the search: {"code":"X","error":{"code":"ASR_DEVICE_BUSY"}}
    // gives "ASR_DEVICE_BUSY".
    if (auto code = accepted(member("code"))) return *code;
    if (auto code = accepted(nested)) return *code;
    if (auto code = accepted(member("error"))) return *code;
  }
  // Reached only without an accepted code. A 503 becomes "ASR_STREAM_SERVICE_UNAVAILABLE", a 404
  // the general handshake failure at the end.
  if (reply.status == 401) return "AUTH_EXPIRED";
  if (reply.status == 403) return "ASR_STREAM_AUTH_REJECTED";
  if (reply.status == 429) return "ASR_STREAM_RATE_LIMITED";
  if (reply.status >= 500 && reply.status <= 599) return "ASR_STREAM_SERVICE_UNAVAILABLE";
  return "ASR_STREAM_HANDSHAKE_FAILED";
}

std::string websocket_failure_code(const std::exception& transport_failure, bool during_handshake) {
  // A rejected handshake carries the service's reply, which says more than the transport's code,
  // so it is handled first and the phase flag plays no part.
  if (const auto* rejected = dynamic_cast<const net::HandshakeRejected*>(&transport_failure))
    return refusal_code(rejected->response());
  const auto* failure = dynamic_cast<const Failure*>(&transport_failure);
  // An exception that is not a Failure has no code, matches none of the tests below and ends with
  // the general code of its phase.
  const std::string code = failure ? failure->code() : std::string();
  const std::string_view detail = failure ? failure->detail() : std::string_view(transport_failure.what());
  const bool h = during_handshake;
  if (code == net::kTimeout) return h ? "STREAM_CONNECT_TIMEOUT" : "ASR_STREAM_TIMEOUT";
  if (code == net::kTlsFailed) return "ASR_STREAM_TLS_FAILED";
  if (code == net::kResponseTooLarge) return "ASR_STREAM_BACKPRESSURE";
  if (code == net::kWsInvalidUtf8) return "ASR_STREAM_RESPONSE_INVALID";
  if (code == net::kWsProtocol || code == net::kWsBadHttp)
    return h ? "ASR_STREAM_PROTOCOL_FAILED" : "ASR_STREAM_RESPONSE_INVALID";
  if (code == net::kConnectFailed || code == net::kIoFailed) {
    // The transport names a failed name resolution "resolve HOST: ...".
    if (is_dns_text(detail) || (code == net::kConnectFailed && detail.starts_with("resolve ")))
      return "ASR_STREAM_DNS_FAILED";
    return h ? "STREAM_CONNECT_FAILED" : "ASR_STREAM_CLOSED";
  }
  // Closed connections, bad URLs and anything else the client reports.
  return h ? "STREAM_CONNECT_FAILED" : "ASR_STREAM_CLOSED";
}

void websocket_failure(bool during_handshake) {
  try {
    // Rethrows the exception being handled to regain its type; with none in flight, this ends the
    // process. An exception not derived from std::exception passes through unchanged.
    throw;
  } catch (const std::exception& error) { rethrow_as(websocket_failure_code(error, during_handshake)); }
}

bool is_device_busy(const net::Response& reply) {
  if (reply.status != 429) return false;
  if (!header_values(reply, "transfer-encoding").empty()) return false;
  // The size is tested before parsing, so a large body costs no JSON work here.
  if (reply.body.size() > kBusyBodyLimit) return false;
  const auto lengths = header_values(reply, "content-length");
  // Two content-length headers are refused even when they agree.
  if (lengths.size() != 1) return false;
  const auto declared = parse_length(lengths.front());
  // A body cut short fails here. The compact busy body is 45 bytes and needs a declared 45; with a
  // space after the colon it is 46, which also passes, since the text is compared after parsing.
  if (!declared || *declared != reply.body.size()) return false;
  const std::optional<json::Value> body = json::try_parse(reply.body);
  if (!body || !body->is_object() || body->size() != 1) return false;
  const auto it = body->find("error");
  return it != body->end() && it->is_string() && it->get_ref<const std::string&>() == kBusyText;
}

// The number is printed as parsed, so "+12" shows as "Some(12)". A missing, repeated or malformed
// header shows as "None".
std::string declared_length_text(const net::Response& reply) {
  const auto lengths = header_values(reply, "content-length");
  if (lengths.size() == 1)
    if (const auto n = parse_length(lengths.front())) return "Some(" + std::to_string(*n) + ")";
  return "None";
}

}  // namespace quorvel::streaming
