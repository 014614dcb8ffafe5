/*
 * Checks the rules for a user-defined Provider: what validate() accepts, how the record is read
 * from and written to JSON, and how the name of its key item is built. Validation starts from a
 * valid record and changes it case by case, so a failure points to one rule. The JSON tests use
 * values such as "u" for the URL, which validate() would refuse: reading checks the shape and
 * types, and validation is a separate step.
 */
#include "src/settings/provider.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace quorvel::settings {
namespace {

// This record must stay valid: the cases below change one or two fields of it and blame the result
// on that change. The https address and the protocol also have to fit each other.
Provider valid_provider() {
  Provider p;
  p.id = "6f1c2a4e-8b3d-4f7a-9c0e-1d2b3a4c5e6f";
  p.name = "My endpoint";
  p.base_url = "https://api.example.com/v1";
  p.model = "whisper-1";
  p.timeout_seconds = 30;
  p.protocol = std::string(protocol::kOpenAiTranscriptions);
  return p;
}

// A case names itself for the failure message, edits the valid record in place and gives the
// expected error, where nullopt means that the record is accepted.
struct ValidationCase {
  std::string_view what;
  std::function<void(Provider&)> change;
  std::optional<std::string_view> error;
};

// An address that cannot be parsed gives kProviderUrlInvalid, while one that parses but breaks a
// rule gives kProviderConfigInvalid, as "mailto:" does for having no host. A bare trailing "?" is
// refused like a full query, but a fragment passes, and so does ":@", where user name and password
// are both empty. Ids may be hyphenated, plain, braced or URN UUIDs, though a plain one in braces
// is refused. Names and models hold up to 128 bytes, and a name of blanks counts as empty even
// with U+3000. Timeouts run from 1 to 120.
const ValidationCase kValidationCases[] = {
    {"unchanged", [](Provider&) {}, std::nullopt},
    {"no scheme", [](Provider& p) { p.base_url = "api.example.com/v1"; }, kProviderUrlInvalid},
    {"unparsable host", [](Provider& p) { p.base_url = "https://exa mple.com"; }, kProviderUrlInvalid},
    {"bad port", [](Provider& p) { p.base_url = "https://example.com:99999"; }, kProviderUrlInvalid},
    {"bad URL beats bad id",
     [](Provider& p) {
       // Two fields are broken at once to fix the order of the checks: the address is judged
       // before the id, so its error is the one reported.
       p.base_url = "";
       p.id = "x";
     },
     kProviderUrlInvalid},
    {"user name", [](Provider& p) { p.base_url = "https://me@example.com"; }, kProviderConfigInvalid},
    {"password", [](Provider& p) { p.base_url = "https://:pw@example.com"; }, kProviderConfigInvalid},
    {"empty user information", [](Provider& p) { p.base_url = "https://:@example.com/v1"; }, std::nullopt},
    {"trailing ?", [](Provider& p) { p.base_url = "https://example.com/v1?"; }, kProviderConfigInvalid},
    {"query", [](Provider& p) { p.base_url = "https://example.com/v1?key=1"; }, kProviderConfigInvalid},
    {"fragment", [](Provider& p) { p.base_url = "https://example.com/v1#top"; }, std::nullopt},
    {"no host", [](Provider& p) { p.base_url = "mailto:someone@example.com"; }, kProviderConfigInvalid},
    {"IPv6 loopback", [](Provider& p) { p.base_url = "http://[::1]:8080/v1"; }, std::nullopt},
    {"international host", [](Provider& p) { p.base_url = "https://例え.jp/v1"; }, std::nullopt},
    {"upper-case scheme", [](Provider& p) { p.base_url = "HTTPS://example.com"; }, std::nullopt},
    {"vision supported", [](Provider& p) { p.vision_capability = "supported"; }, std::nullopt},
    {"vision unsupported", [](Provider& p) { p.vision_capability = "unsupported"; }, std::nullopt},
    {"vision capitalised", [](Provider& p) { p.vision_capability = "Supported"; }, kProviderConfigInvalid},
    {"upper-case id", [](Provider& p) { p.id = "6F1C2A4E-8B3D-4F7A-9C0E-1D2B3A4C5E6F"; }, std::nullopt},
    {"simple id", [](Provider& p) { p.id = "6f1c2a4e8b3d4f7a9c0e1d2b3a4c5e6f"; }, std::nullopt},
    {"braced id", [](Provider& p) { p.id = "{6f1c2a4e-8b3d-4f7a-9c0e-1d2b3a4c5e6f}"; }, std::nullopt},
    {"URN id", [](Provider& p) { p.id = "urn:uuid:6f1c2a4e-8b3d-4f7a-9c0e-1d2b3a4c5e6f"; }, std::nullopt},
    {"id not a UUID", [](Provider& p) { p.id = "my-provider"; }, kProviderConfigInvalid},
    {"id hyphen misplaced", [](Provider& p) { p.id = "6f1c2a4e8-b3d-4f7a-9c0e-1d2b3a4c5e6f"; }, kProviderConfigInvalid},
    {"id not hex", [](Provider& p) { p.id = "6f1c2a4e-8b3d-4f7a-9c0e-1d2b3a4c5e6g"; }, kProviderConfigInvalid},
    {"id half braced", [](Provider& p) { p.id = "{6f1c2a4e-8b3d-4f7a-9c0e-1d2b3a4c5e6f"; }, kProviderConfigInvalid},
    {"id simple in braces", [](Provider& p) { p.id = "{6f1c2a4e8b3d4f7a9c0e1d2b3a4c5e6f}"; }, kProviderConfigInvalid},
    {"name of 128 bytes", [](Provider& p) { p.name = std::string(128, 'n'); }, std::nullopt},
    {"name of 129 bytes", [](Provider& p) { p.name = std::string(129, 'n'); }, kProviderConfigInvalid},
    {"name of blanks", [](Provider& p) { p.name = " \t\u3000"; }, kProviderConfigInvalid},
    {"model of 128 bytes", [](Provider& p) { p.model = std::string(128, 'm'); }, std::nullopt},
    {"model of 129 bytes", [](Provider& p) { p.model = std::string(129, 'm'); }, kProviderConfigInvalid},
    {"model empty", [](Provider& p) { p.model = ""; }, kProviderConfigInvalid},
    {"timeout 0", [](Provider& p) { p.timeout_seconds = 0; }, kProviderConfigInvalid},
    {"timeout 1", [](Provider& p) { p.timeout_seconds = 1; }, std::nullopt},
    {"timeout 120", [](Provider& p) { p.timeout_seconds = 120; }, std::nullopt},
    {"timeout 121", [](Provider& p) { p.timeout_seconds = 121; }, kProviderConfigInvalid},
    {"realtime over https", [](Provider& p) { p.protocol = std::string(protocol::kDashscopeRealtime); },
     kProviderConfigInvalid},
    {"realtime over wss",
     [](Provider& p) {
       // The protocol decides which schemes are allowed. The realtime one is refused over https in
       // the case above and accepted here over wss, so both fields have to change together.
       p.protocol = std::string(protocol::kDashscopeRealtime);
       p.base_url = "wss://dashscope.example.com/api-ws/v1/realtime";
     },
     std::nullopt},
    {"chat over ws",
     [](Provider& p) {
       // The reverse mismatch: a chat protocol needs an HTTP address, so a WebSocket one is
       // refused even though it parses.
       p.protocol = std::string(protocol::kOpenAiChat);
       p.base_url = "ws://127.0.0.1:9000";
     },
     kProviderConfigInvalid},
    {"multimodal chat over http",
     [](Provider& p) {
       // Plain http is accepted, here with a loopback host and a port.
       p.protocol = std::string(protocol::kOpenAiMultimodalChat);
       p.base_url = "http://127.0.0.1:9000";
     },
     std::nullopt},
    {"unknown protocol", [](Provider& p) { p.protocol = "openAichat"; }, kProviderConfigInvalid},
};

TEST(Provider, Validation) {
  for (const auto& c : kValidationCases) {
    // A fresh record for each case, so that one edit cannot leak into the next.
    Provider p = valid_provider();
    c.change(p);
    EXPECT_EQ(p.validate(), c.error) << c.what;
  }
}

TEST(Provider, ReadsDefaultsAndWritesAllNineKeys) {
  // The three optional members are left out and an unknown one is added; the read fills in the
  // former and ignores the latter.
  const auto p = json::from_text<Provider>(
      R"({"id":"a","name":"n","baseUrl":"u","model":"m","timeoutSeconds":5,"protocol":"openAiChat","extra":[1]})");
  EXPECT_EQ(p.vision_capability, "unknown");
  EXPECT_FALSE(p.has_api_key);
  EXPECT_FALSE(p.allow_image_input);
  // Writing leaves nothing out: members that hold their defaults are still written, so six keys
  // read become nine keys written.
  EXPECT_EQ(json::to_text(p),
            R"({"id":"a","name":"n","baseUrl":"u","model":"m","timeoutSeconds":5,"protocol":"openAiChat",)"
            R"("hasApiKey":false,"allowImageInput":false,"visionCapability":"unknown"})");
  EXPECT_EQ(json::from_text<Provider>(json::to_text(p)), p);
}

TEST(Provider, ReadsTheArrayFormOfSixToNineValues) {
  // The array form follows the key order of the object form. The first six values are required,
  // and the last three fall back to their defaults when the array ends early.
  const auto six = json::from_text<Provider>(R"(["a","n","u","m",5,"openAiChat"])");
  EXPECT_EQ(six.protocol, "openAiChat");
  EXPECT_EQ(six.vision_capability, "unknown");
  const auto nine = json::from_text<Provider>(R"(["a","n","u","m",5,"openAiChat",true,true,"supported"])");
  EXPECT_TRUE(nine.has_api_key);
  EXPECT_TRUE(nine.allow_image_input);
  EXPECT_EQ(nine.vision_capability, "supported");
  // Five values leave the protocol without one, and the ten on the next line but one have a value
  // too many; both throw.
  EXPECT_THROW(json::from_text<Provider>(R"(["a","n","u","m",5])"), Failure);
  EXPECT_THROW(json::from_text<Provider>(R"(["a","n","u","m",5,"openAiChat",true,true,"supported",1])"), Failure);
}

TEST(Provider, RefusesMalformedJson) {
  // In turn: a missing required key, a negative number, a fraction, a number in place of a
  // boolean, null for a required string, and a repeated key.
  constexpr std::string_view kRefused[] = {
      R"({"name":"n","baseUrl":"u","model":"m","timeoutSeconds":5,"protocol":"p"})",
      R"({"id":"a","name":"n","baseUrl":"u","model":"m","timeoutSeconds":-5,"protocol":"p"})",
      R"({"id":"a","name":"n","baseUrl":"u","model":"m","timeoutSeconds":5.5,"protocol":"p"})",
      R"({"id":"a","name":"n","baseUrl":"u","model":"m","timeoutSeconds":5,"protocol":"p","hasApiKey":1})",
      R"({"id":"a","name":"n","baseUrl":"u","model":"m","timeoutSeconds":5,"protocol":null})",
      R"({"id":"a","id":"b","name":"n","baseUrl":"u","model":"m","timeoutSeconds":5,"protocol":"p"})",
  };
  for (const auto text : kRefused) EXPECT_THROW(json::from_text<Provider>(text), Failure) << text;
}

TEST(Provider, KeyItemName) {
  // The kind is part of the name, so a speech and a text provider with equal ids get different
  // items. The id is used as it is, with its upper and lower case kept.
  EXPECT_EQ(provider_key_item(ProviderKind::Speech, "AbC"), "custom-provider-speech-AbC");
  EXPECT_EQ(provider_key_item(ProviderKind::Text, "x"), "custom-provider-text-x");
}

}  // namespace
}  // namespace quorvel::settings
