/*
 * Decides whether a custom provider record is usable and builds the keychain item name for its API
 * key. Validation parses the base URL first, since later rules read the parsed host, credentials,
 * query and scheme. The helpers each answer one rule, and no state is kept between calls.
 */
#include "src/settings/provider.hpp"

#include "base/text.hpp"
#include "src/net/url.hpp"

namespace quorvel::settings {
namespace {

bool hex_digit(char c) { return text::hex_digit(c) >= 0; }

bool all_hex(std::string_view s) {
  for (const char c : s)
    if (!hex_digit(c)) return false;
  return true;
}

bool hyphenated_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Hyphens at 8, 13, 18 and 23 split the 36 characters into groups of 8-4-4-4-12.
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? s[i] != '-' : !hex_digit(s[i])) return false;
  }
  return true;
}

// The limit counts bytes, not characters: 43 characters of three bytes each make 129 and exceed a
// limit of 128.
bool usable_label(std::string_view value, std::size_t max_bytes) {
  return !text::is_blank(value) && value.size() <= max_bytes;
}

// A protocol name outside the known four fits no scheme, so validation refuses it too.
bool scheme_fits(std::string_view protocol_name, std::string_view scheme) {
  if (protocol_name == protocol::kDashscopeRealtime) return scheme == "ws" || scheme == "wss";
  if (protocol_name == protocol::kOpenAiTranscriptions || protocol_name == protocol::kOpenAiMultimodalChat ||
      protocol_name == protocol::kOpenAiChat)
    return scheme == "http" || scheme == "https";
  return false;
}

}  // namespace

std::string unknown_vision() { return "unknown"; }

bool valid_uuid_text(std::string_view s) noexcept {
  constexpr std::string_view kUrn = "urn:uuid:";
  if (s.size() == 32) return all_hex(s);
  // 38 is the 36-character form plus two braces; substr(1, 36) drops both.
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') return hyphenated_uuid(s.substr(1, 36));
  if (s.starts_with(kUrn)) return hyphenated_uuid(s.substr(kUrn.size()));
  return hyphenated_uuid(s);
}

std::optional<std::string_view> Provider::validate() const {
  const auto url = parse_url(base_url);
  if (!url) return kProviderUrlInvalid;
  // Every rule broken here gives the same code, so the caller cannot tell which one failed.
  const bool valid =
      (vision_capability == "unknown" || vision_capability == "supported" || vision_capability == "unsupported") &&
      valid_uuid_text(id) && usable_label(name, kProviderLimits.name_bytes) &&
      usable_label(model, kProviderLimits.model_bytes) && timeout_seconds >= kProviderLimits.min_timeout_seconds &&
      timeout_seconds <= kProviderLimits.max_timeout_seconds && url->host && !url->host->empty() &&
      url->username.empty() && url->password.empty() && !url->query && scheme_fits(protocol, url->scheme);
  if (!valid) return kProviderConfigInvalid;
  return std::nullopt;
}

std::string provider_key_item(ProviderKind kind, std::string_view id) {
  return "custom-provider-" + std::string(json::enum_name(kind)) + "-" + std::string(id);
}

}  // namespace quorvel::settings
