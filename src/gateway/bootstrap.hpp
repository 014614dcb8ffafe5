// The service's bootstrap record for desktop clients, its validation (status, protocol, policy,
// minimum client version by Semantic Versioning 2.0.0 with build metadata as the last tie-break)
// and the failure record of a fetch. Pure values and functions; no shared state.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"
#include "base/json.hpp"

namespace quorvel {

struct DesktopFeatures {
  bool cloudDictation = false;
  bool directInsertion = false;
  bool account = false;
  bool appleLogin = false;
  bool wechatNativeBilling = false;
};

struct DesktopBootstrap {
  bool enabled = false;
  std::string serviceStatus;
  std::string minimumVersion;
  std::uint16_t protocolVersion = 0;
  std::string policyVersion;
  std::string updateChannel;
  DesktopFeatures features;
};

// Why the last fetch gave no usable record.
struct BootstrapFailure {
  std::string code;
  std::optional<std::uint16_t> http_status;  // only when a reply with a status was received

  // The failure an error carries, or one made from its display text (the nine network and
  // validation codes pass, anything else is "BOOTSTRAP_INVALID_RESPONSE"; no status).
  static BootstrapFailure from_error(const std::exception& error);
  static BootstrapFailure from_message(std::string_view message);

  std::string debug_text() const;
  // {"code":..,"httpStatus": the status or null}, as the page and the diagnostics see it.
  json::Ordered to_json() const;
  bool operator==(const BootstrapFailure&) const = default;
};

// An error carrying a BootstrapFailure as its typed cause; its code is the failure's code.
class BootstrapError : public Failure {
 public:
  explicit BootstrapError(BootstrapFailure failure);
  const BootstrapFailure& failure() const noexcept { return failure_; }

 private:
  BootstrapFailure failure_;
};

namespace gateway {

// The application's own version, compared with the record's minimum.
inline constexpr std::string_view kClientVersion = "1.0.4";

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;
};

// Exactly the Semantic Versioning 2.0.0 syntax; nothing when the text is not one.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);
// Precedence of major, minor, patch and pre-release, then build metadata: negative, 0 or positive.
int compare_versions(const SemanticVersion& a, const SemanticVersion& b);

// Nothing when the record passes; else the first failing check's code, or for an unparsable
// minimumVersion the parser's message (which is no code).
std::optional<std::string> validate_bootstrap(const DesktopBootstrap& record,
                                              std::string_view client_version = kClientVersion);

// The record from a reply body; throws "JSON_INVALID: ..." when it is not one.
DesktopBootstrap decode_bootstrap(std::string_view body);

}  // namespace gateway
}  // namespace quorvel

namespace quorvel::json {
template <>
struct Record<DesktopFeatures> {
  static constexpr auto fields =
      std::make_tuple(field("cloudDictation", &DesktopFeatures::cloudDictation),
                      field("directInsertion", &DesktopFeatures::directInsertion),
                      field("account", &DesktopFeatures::account), field("appleLogin", &DesktopFeatures::appleLogin),
                      field("wechatNativeBilling", &DesktopFeatures::wechatNativeBilling));
};
template <>
struct Record<DesktopBootstrap> {
  static constexpr auto fields = std::make_tuple(
      field("enabled", &DesktopBootstrap::enabled), field("serviceStatus", &DesktopBootstrap::serviceStatus),
      field("minimumVersion", &DesktopBootstrap::minimumVersion),
      field("protocolVersion", &DesktopBootstrap::protocolVersion),
      field("policyVersion", &DesktopBootstrap::policyVersion),
      field("updateChannel", &DesktopBootstrap::updateChannel), field("features", &DesktopBootstrap::features));
};
}  // namespace quorvel::json
