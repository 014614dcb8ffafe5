/*
 * Checks the startup record that the service sends to the client: how it is decoded, in which
 * order its fields are judged, and which code a failure ends up with. The validation tests take a
 * valid record, change it, and turn the validator's message into a code, so they exercise both
 * steps together. Other tests cover the ordering of versions, the strictness of the decoder, the
 * conversion of exceptions into failure records, and the service origin built into the product.
 */
#include "src/gateway/bootstrap.hpp"

#include "src/gateway/gateway_client.hpp"
#include "src/gateway/request_errors.hpp"

#include <gtest/gtest.h>

namespace quorvel::gateway {
namespace {

// The baseline has to pass validation, because the table cases change only the fields they are
// about and expect nothing else to fail. Its minimum version 1.0.0 is below the client's version,
// so the version check accepts it.
DesktopBootstrap good_record() {
  return {true, "OPERATIONAL", "1.0.0", 1, "MOBILE_DICTATION_V1", "stable", {true, true, true, true, false}};
}

// The code a fetch would record for the record: the validation text through from_message.
std::string failure_code_of(const DesktopBootstrap& record) {
  // An empty result means a valid record; otherwise it holds a message, which from_message turns
  // into a code. "OK" is this helper's own word for the empty result and is not a code of the
  // validator.
  const auto invalid = validate_bootstrap(record);
  return invalid ? BootstrapFailure::from_message(*invalid).code : "OK";
}

// The "wins over" cases break two fields at once, and the code returned shows which check ran
// first. Together they fix the order: enabled, service status, protocol, policy, minimum version.
// A new check must be placed so that these pairs keep their result.
TEST(BootstrapValidation, ChecksInOrderAndTheFirstFailureDecides) {
  struct Case {
    const char* name;
    void (*change)(DesktopBootstrap&);
    std::string_view code;
  };
  // Text fields match by exact spelling: "operational" is an invalid status and
  // "mobile_dictation_v1" an unsupported policy. Clearing the features keeps the record valid, so
  // validation does not depend on the switches.
  const Case cases[] = {
      {"good", [](DesktopBootstrap&) {}, "OK"},
      {"disabled wins over maintenance",
       [](DesktopBootstrap& r) {
         r.enabled = false;
         r.serviceStatus = "MAINTENANCE";
       },
       "MACOS_CLIENT_DISABLED"},
      {"maintenance", [](DesktopBootstrap& r) { r.serviceStatus = "MAINTENANCE"; }, "MACOS_SERVICE_MAINTENANCE"},
      {"degraded", [](DesktopBootstrap& r) { r.serviceStatus = "DEGRADED"; }, "MACOS_SERVICE_DEGRADED"},
      {"lower-case status", [](DesktopBootstrap& r) { r.serviceStatus = "operational"; },
       "MACOS_SERVICE_STATUS_INVALID"},
      {"status wins over protocol",
       [](DesktopBootstrap& r) {
         r.serviceStatus = "UNKNOWN";
         r.protocolVersion = 2;
       },
       "MACOS_SERVICE_STATUS_INVALID"},
      {"protocol 2", [](DesktopBootstrap& r) { r.protocolVersion = 2; }, "PROTOCOL_VERSION_UNSUPPORTED"},
      {"protocol wins over policy",
       [](DesktopBootstrap& r) {
         r.protocolVersion = 0;
         r.policyVersion = "X";
       },
       "PROTOCOL_VERSION_UNSUPPORTED"},
      {"policy", [](DesktopBootstrap& r) { r.policyVersion = "mobile_dictation_v1"; }, "POLICY_VERSION_UNSUPPORTED"},
      {"policy wins over version",
       [](DesktopBootstrap& r) {
         r.policyVersion = "";
         r.minimumVersion = "9.0.0";
       },
       "POLICY_VERSION_UNSUPPORTED"},
      {"update required", [](DesktopBootstrap& r) { r.minimumVersion = "1.0.5"; }, "CLIENT_UPDATE_REQUIRED"},
      {"features off still valid", [](DesktopBootstrap& r) { r.features = {}; }, "OK"},
  };
  for (const auto& c : cases) {
    // A new baseline for each case keeps one case's change from leaking into the next.
    DesktopBootstrap record = good_record();
    c.change(record);
    EXPECT_EQ(failure_code_of(record), c.code) << c.name;
  }
}

TEST(BootstrapValidation, MinimumVersionAgainstTheClientVersion) {
  struct Case {
    std::string_view minimum;
    std::string_view code;
  };
  // The table depends on a client version of exactly 1.0.4 without a build part: a minimum of
  // 1.0.4 passes and 1.0.5 does not. When the client's version changes, the cases around that
  // boundary have to move with it. A malformed minimum gets the invalid-response code instead of a
  // request to update.
  const Case cases[] = {
      {"1.0.4", "OK"},
      {"1.0.5", "CLIENT_UPDATE_REQUIRED"},
      {"1.0.3", "OK"},
      {"0.99.99", "OK"},
      {"1.1.0", "CLIENT_UPDATE_REQUIRED"},
      {"2.0.0", "CLIENT_UPDATE_REQUIRED"},
      {"1.0.10", "CLIENT_UPDATE_REQUIRED"},  // numeric, not textual
      {"1.0.4-beta", "OK"},                  // a pre-release is lower than the release
      {"1.0.4-0", "OK"},
      {"1.0.5-alpha", "CLIENT_UPDATE_REQUIRED"},
      {"1.0.4+build.7", "CLIENT_UPDATE_REQUIRED"},  // the client's empty build part is lower
      {"1.0", "BOOTSTRAP_INVALID_RESPONSE"},
      {"1.0.4.1", "BOOTSTRAP_INVALID_RESPONSE"},
      {"01.0.4", "BOOTSTRAP_INVALID_RESPONSE"},
      {"v1.0.4", "BOOTSTRAP_INVALID_RESPONSE"},
      {"1.0.4-", "BOOTSTRAP_INVALID_RESPONSE"},
      {"1.0.4-beta..1", "BOOTSTRAP_INVALID_RESPONSE"},
      {"1.0.4-01", "BOOTSTRAP_INVALID_RESPONSE"},
      {"1.0.4+", "BOOTSTRAP_INVALID_RESPONSE"},
      {"", "BOOTSTRAP_INVALID_RESPONSE"},
  };
  for (const auto& c : cases) {
    DesktopBootstrap record = good_record();
    record.minimumVersion = c.minimum;
    EXPECT_EQ(failure_code_of(record), c.code) << c.minimum;
  }
}

TEST(SemanticVersion, PrecedenceFollowsSemverThenBuildMetadata) {
  // Each version is lower than the next.
  const std::string_view ascending[] = {
      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
      "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
      "1.0.0+1",      "1.0.0+2",       "1.0.0+10",         "1.0.0+10.a",
      "1.0.0+a",      "1.0.1",         "1.10.0",           "18446744073709551615.0.0"};
  // Stopping at i + 1 keeps ascending[i + 1] inside the array: 16 entries give 15 neighbouring
  // pairs.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    // Parsing yields an optional, so both results are asserted before they are dereferenced below.
    const auto lower = parse_semantic_version(ascending[i]);
    const auto higher = parse_semantic_version(ascending[i + 1]);
    ASSERT_TRUE(lower && higher) << ascending[i] << " / " << ascending[i + 1];
    EXPECT_LT(compare_versions(*lower, *higher), 0) << ascending[i] << " < " << ascending[i + 1];
    // Comparing in both directions catches an ordering that is right only one way round, such as
    // one that returns a negative number for unequal versions whatever their order.
    EXPECT_GT(compare_versions(*higher, *lower), 0) << ascending[i + 1] << " > " << ascending[i];
    EXPECT_EQ(compare_versions(*lower, *lower), 0) << ascending[i];
  }
  // The largest unsigned 64-bit number, 18446744073709551615, is accepted as the last entry above.
  // One more must be refused, not wrapped round to 0.
  EXPECT_FALSE(parse_semantic_version("18446744073709551616.0.0"));  // beyond 64 bits
  EXPECT_TRUE(parse_semantic_version("1.0.0+001"));                  // leading zeros allowed in build
}

TEST(BootstrapRecord, DecodesStrictly) {
  // The extra member at the end shows that unknown names are ignored, while the cases below show
  // that missing, repeated or mistyped ones are not.
  const std::string good = R"({"enabled":true,"serviceStatus":"OPERATIONAL","minimumVersion":"1.0.0",)"
                           R"("protocolVersion":1,"policyVersion":"MOBILE_DICTATION_V1","updateChannel":"stable",)"
                           R"("features":{"cloudDictation":true,"directInsertion":false,"account":true,)"
                           R"("appleLogin":false,"wechatNativeBilling":true},"extra":[1]})";
  const DesktopBootstrap record = decode_bootstrap(good);
  EXPECT_EQ(record.minimumVersion, "1.0.0");
  EXPECT_FALSE(record.features.directInsertion);
  EXPECT_TRUE(record.features.wechatNativeBilling);

  // The record may also come as an array, with values matched by position, and the features may be
  // a nested array of the same kind. Reordering the fields would therefore change what such a
  // reply means.
  const DesktopBootstrap positional =
      decode_bootstrap(R"([true,"OPERATIONAL","1.0.0",1,"MOBILE_DICTATION_V1","beta",[true,true,false,false,false]])");
  EXPECT_EQ(positional.updateChannel, "beta");
  EXPECT_FALSE(positional.features.account);

  // Each text breaks one rule. The second cuts the good record before its last switch and closes
  // both objects again, so it stays valid JSON and fails only for the missing member. Protocol
  // version 65536 is one more than 16 bits can hold.
  const std::string invalid[] = {
      R"({"enabled":true})",
      good.substr(0, good.find(",\"wechatNativeBilling\"")) + "}}",  // features without a switch
      R"({"enabled":true,"enabled":true,"serviceStatus":"OPERATIONAL","minimumVersion":"1.0.0","protocolVersion":1,"policyVersion":"P","updateChannel":"s","features":[true,true,true,true,true]})",
      R"({"enabled":"yes","serviceStatus":"OPERATIONAL","minimumVersion":"1.0.0","protocolVersion":1,"policyVersion":"P","updateChannel":"s","features":[true,true,true,true,true]})",
      R"({"enabled":true,"serviceStatus":"OPERATIONAL","minimumVersion":"1.0.0","protocolVersion":65536,"policyVersion":"P","updateChannel":"s","features":[true,true,true,true,true]})",
      "not json",
  };
  for (const auto& text : invalid) EXPECT_THROW(decode_bootstrap(text), Failure) << text;
}

TEST(BootstrapFailureRecord, FromErrorKeepsCarriedFailuresAndPassesOnlyKnownCodes) {
  // A failure already carried by a BootstrapError must come back whole, including its HTTP status
  // 503, and not be rebuilt from the code alone.
  const BootstrapFailure carried{"BOOTSTRAP_HTTP_ERROR", 503};
  EXPECT_EQ(BootstrapFailure::from_error(BootstrapError(carried)), carried);
  EXPECT_EQ(BootstrapFailure::from_error(Failure("NETWORK_TIMEOUT")), (BootstrapFailure{"NETWORK_TIMEOUT", {}}));
  // This code exists elsewhere but is not one that a bootstrap may report, so it is replaced by
  // the general one, as is free message text below.
  EXPECT_EQ(BootstrapFailure::from_error(Failure("CLOUD_DICTATION_DISABLED")).code, "BOOTSTRAP_INVALID_RESPONSE");
  EXPECT_EQ(BootstrapFailure::from_message("minimum version is not a semantic version: 1.0").code,
            "BOOTSTRAP_INVALID_RESPONSE");
  EXPECT_EQ(BootstrapError(carried).code(), "BOOTSTRAP_HTTP_ERROR");
  EXPECT_EQ(carried.debug_text(), R"(BootstrapFailure { code: "BOOTSTRAP_HTTP_ERROR", http_status: Some(503) })");
}

TEST(ServiceOrigin, BuildConstantIsABareHttpsOrigin) {
  const std::string origin = GatewayConfig::product().origin;
  EXPECT_TRUE(origin.starts_with("https://")) << origin;
  // Comparing the constant with its own normalised form is enough: a path, trailing slash or
  // default port would be dropped by public_origin and make the two differ.
  EXPECT_EQ(public_origin(origin), origin) << "no path, no trailing slash, no default port";
}

}  // namespace
}  // namespace quorvel::gateway
