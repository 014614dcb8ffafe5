// Custom provider records: a speech or text endpoint the user configured, its JSON form and its
// validation (base URL by the browser rules, UUID id, name, model, timeout, protocol and scheme).
// The API key is never part of the record; it lives in the keychain item `provider_key_item` names.
// Pure values and functions; safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace quorvel::settings {

inline constexpr std::string_view kProviderUrlInvalid = "PROVIDER_URL_INVALID";
inline constexpr std::string_view kProviderConfigInvalid = "PROVIDER_CONFIG_INVALID";
inline constexpr std::string_view kProviderProtocolInvalid = "PROVIDER_PROTOCOL_INVALID";
inline constexpr std::string_view kProviderNotFound = "PROVIDER_NOT_FOUND";

namespace protocol {
inline constexpr std::string_view kOpenAiTranscriptions = "openAiTranscriptions";
inline constexpr std::string_view kOpenAiMultimodalChat = "openAiMultimodalChat";
inline constexpr std::string_view kDashscopeRealtime = "dashscopeRealtime";
inline constexpr std::string_view kOpenAiChat = "openAiChat";  // the only protocol of text providers
}  // namespace protocol

struct ProviderLimits {
  std::size_t name_bytes = 128;
  std::size_t model_bytes = 128;
  std::uint64_t min_timeout_seconds = 1;
  std::uint64_t max_timeout_seconds = 120;
};
inline constexpr ProviderLimits kProviderLimits{};

// The default image capability of a provider's model.
std::string unknown_vision();

struct Provider {
  std::string id;  // a UUID in text form
  std::string name;
  std::string base_url;
  std::string model;
  std::uint64_t timeout_seconds = 0;
  std::string protocol;
  bool has_api_key = false;
  bool allow_image_input = false;
  std::string vision_capability = unknown_vision();  // "unknown", "supported" or "unsupported"

  // Nothing when the record is usable, else "PROVIDER_URL_INVALID" (the base URL does not parse)
  // or "PROVIDER_CONFIG_INVALID" (the first other rule it breaks).
  std::optional<std::string_view> validate() const;

  friend bool operator==(const Provider&, const Provider&) = default;
};

// Which list of the settings a provider belongs to; also the role in its keychain item name.
enum class ProviderKind { Speech, Text };

// "custom-provider-" + "speech" or "text" + "-" + the id as stored.
std::string provider_key_item(ProviderKind kind, std::string_view id);

// 32 hexadecimal digits, the hyphenated 8-4-4-4-12 form, that form in braces, or "urn:uuid:" and
// that form; digits of either case.
bool valid_uuid_text(std::string_view text) noexcept;

}  // namespace quorvel::settings

namespace quorvel::json {

template <>
struct EnumNames<settings::ProviderKind> {
  static constexpr std::array<std::string_view, 2> names{"speech", "text"};
};

template <>
struct Record<settings::Provider> {
  using P = settings::Provider;
  static constexpr std::string_view name = "Provider";
  static constexpr auto fields = std::make_tuple(
      field("id", &P::id), field("name", &P::name), field("baseUrl", &P::base_url), field("model", &P::model),
      field("timeoutSeconds", &P::timeout_seconds), field("protocol", &P::protocol),
      field("hasApiKey", &P::has_api_key, kDefaulted), field("allowImageInput", &P::allow_image_input, kDefaulted),
      field("visionCapability", &P::vision_capability, kDefaulted));
};

}  // namespace quorvel::json
