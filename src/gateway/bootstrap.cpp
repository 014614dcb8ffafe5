/*
 * Decides whether a bootstrap record lets this client work and reduces the errors of a fetch to a
 * fixed set of codes. A record is decoded from its text, then checked field by field; the version
 * check parses both versions into SemanticVersion and compares them part by part. The result is
 * nothing, or a message that from_message turns into a BootstrapFailure. The functions use only
 * their arguments and constants, so they need no locking.
 */
#include "src/gateway/bootstrap.hpp"

#include <array>
#include <charconv>

namespace quorvel {
namespace {

#ifdef QUORVEL_CLIENT_VERSION
// Stops the build when the version in the header and the one the build defines drift apart;
// without the macro nothing is checked.
static_assert(gateway::kClientVersion == QUORVEL_CLIENT_VERSION, "the client version differs from the project's");
#endif

// A code that validate_bootstrap returns must be listed here to survive from_message; one left out
// would be reported as kInvalidResponse.
constexpr std::array<std::string_view, 9> kPassingCodes = {"NETWORK_TIMEOUT",
                                                           "NETWORK_REQUEST_FAILED",
                                                           "MACOS_CLIENT_DISABLED",
                                                           "MACOS_SERVICE_MAINTENANCE",
                                                           "MACOS_SERVICE_DEGRADED",
                                                           "MACOS_SERVICE_STATUS_INVALID",
                                                           "PROTOCOL_VERSION_UNSUPPORTED",
                                                           "POLICY_VERSION_UNSUPPORTED",
                                                           "CLIENT_UPDATE_REQUIRED"};

constexpr std::string_view kInvalidResponse = "BOOTSTRAP_INVALID_RESPONSE";

// Empty text is not a number, so after a true result the first character can be read.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The empty test is what refuses "1.0.0-" and "1.0.0-a..b", where a separator has nothing after
// it.
bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

// Accepts "0" but not "01". A number too large for 64 bits makes from_chars report an error, so
// the version is refused rather than wrapped.
std::optional<std::uint64_t> numeric_part(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// With the flag set, "rc.01" is refused while "rc.0" and "rc.01a" pass; build metadata is read
// without it, so "+001" is kept as written.
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool numeric_without_leading_zero) {
  std::vector<std::string> out;
  for (;;) {
    const auto dot = s.find('.');
    // For the last identifier dot is npos, and substr then takes the whole rest.
    const std::string_view id = s.substr(0, dot);
    if (!is_identifier(id)) return std::nullopt;
    if (numeric_without_leading_zero && all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// Numeric identifiers are lower than alphanumeric ones and compare as numbers.
int compare_identifier(const std::string& a, const std::string& b) {
  const bool a_numeric = all_digits(a);
  const bool b_numeric = all_digits(b);
  if (a_numeric && b_numeric) {
    // Drops leading zeros but keeps the last digit: for "000" the search gives npos and min picks
    // index 2, leaving "0".
    const std::string_view x = std::string_view(a).substr(std::min(a.find_first_not_of('0'), a.size() - 1));
    const std::string_view y = std::string_view(b).substr(std::min(b.find_first_not_of('0'), b.size() - 1));
    // Without leading zeros the longer number is the larger, so numbers of any length compare
    // without overflow: "9" is below "10" by length, "10" below "12" by text.
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    return x.compare(y) < 0 ? -1 : (x == y ? 0 : 1);
  }
  if (a_numeric != b_numeric) return a_numeric ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// The first difference decides; if there is none, the shorter list is lower, so "alpha" comes
// before "alpha.1".
int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (const int c = compare_identifier(a[i], b[i]); c != 0) return c;
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

BootstrapFailure BootstrapFailure::from_message(std::string_view message) {
  for (const auto code : kPassingCodes)
    if (message == code) return {std::string(code), std::nullopt};
  return {std::string(kInvalidResponse), std::nullopt};
}

// BootstrapError is tested first because it is a Failure too, and going by its text would lose the
// HTTP status it carries.
BootstrapFailure BootstrapFailure::from_error(const std::exception& error) {
  if (const auto* carried = dynamic_cast<const BootstrapError*>(&error)) return carried->failure();
  if (const auto* failure = dynamic_cast<const Failure*>(&error)) return from_message(failure->what());
  return from_message(error.what());
}

std::string BootstrapFailure::debug_text() const {
  return "BootstrapFailure { code: \"" + code +
         "\", http_status: " + (http_status ? "Some(" + std::to_string(*http_status) + ")" : std::string("None")) +
         " }";
}

json::Ordered BootstrapFailure::to_json() const {
  json::Ordered out = json::Ordered::object();
  out["code"] = code;
  out["httpStatus"] = http_status ? json::Ordered(*http_status) : json::Ordered(nullptr);
  return out;
}

// The base is initialised before the member, so the code is read before failure is moved from.
BootstrapError::BootstrapError(BootstrapFailure failure) : Failure(failure.code), failure_(std::move(failure)) {}

namespace gateway {

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  // Build metadata is cut off first because it may contain hyphens: "1.2.3+a-b" has no
  // pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    auto build = identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    version.build = std::move(*build);
    text = text.substr(0, plus);
  }
  // The first hyphen starts the pre-release and later ones belong to it, so "1.0.0-rc-1" yields
  // the single identifier "rc-1".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    version.pre_release = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::array<std::uint64_t*, 3> parts = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    const auto number = numeric_part(text.substr(0, dot));
    if (!number) return std::nullopt;
    *parts[i] = *number;
    text = i < 2 ? text.substr(dot + 1) : std::string_view{};
  }
  return version;
}

int compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  for (const auto& [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}})
    if (x != y) return x < y ? -1 : 1;
  // A version without a pre-release is the higher one: 1.0.0-rc is below 1.0.0.
  if (a.pre_release.empty() != b.pre_release.empty()) return a.pre_release.empty() ? 1 : -1;
  if (const int c = compare_identifiers(a.pre_release, b.pre_release); c != 0) return c;
  // Build metadata works the other way round: 1.0.4 is below 1.0.4+5.
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  return compare_identifiers(a.build, b.build);
}

// The order decides which code is reported: a disabled record gives MACOS_CLIENT_DISABLED even
// when its versions cannot be parsed.
std::optional<std::string> validate_bootstrap(const DesktopBootstrap& record, std::string_view client_version) {
  if (!record.enabled) return "MACOS_CLIENT_DISABLED";
  if (record.serviceStatus == "MAINTENANCE") return "MACOS_SERVICE_MAINTENANCE";
  if (record.serviceStatus == "DEGRADED") return "MACOS_SERVICE_DEGRADED";
  if (record.serviceStatus != "OPERATIONAL") return "MACOS_SERVICE_STATUS_INVALID";
  if (record.protocolVersion != 1) return "PROTOCOL_VERSION_UNSUPPORTED";
  if (record.policyVersion != "MOBILE_DICTATION_V1") return "POLICY_VERSION_UNSUPPORTED";
  const auto client = parse_semantic_version(client_version);
  if (!client) return "client version is not a semantic version: " + std::string(client_version);
  const auto minimum = parse_semantic_version(record.minimumVersion);
  if (!minimum) return "minimum version is not a semantic version: " + record.minimumVersion;
  // An equal version passes. Build metadata counts, so client 1.0.4 is refused by a minimum of
  // 1.0.4+1.
  if (compare_versions(*client, *minimum) < 0) return "CLIENT_UPDATE_REQUIRED";
  return std::nullopt;
}

// Decodes only; the caller still has to run validate_bootstrap on the result.
DesktopBootstrap decode_bootstrap(std::string_view body) { return json::from_text<DesktopBootstrap>(body); }

}  // namespace gateway
}  // namespace quorvel
