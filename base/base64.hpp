// Base64 of bytes: the standard alphabet with padding (data URLs, images, files the page hands over),
// its strict decoder that accepts only the canonical form (length a multiple of four, padding only
// at the end, no white space, unused bits zero) so that one text decodes to one byte string, and the
// URL-safe alphabet without padding (secrets in tokens). Each encoding is built in one buffer of its
// final size, so no copy of a secret is left behind in a grown one. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::base64 {

std::string encode(std::span<const std::uint8_t> bytes);
inline std::string encode(std::string_view bytes) {
  return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The URL-safe alphabet ('-' and '_'), without padding.
std::string encode_url(std::span<const std::uint8_t> bytes);

// The bytes, or nothing for a text that is not canonical Base64 of the standard alphabet.
std::optional<std::string> decode_canonical(std::string_view text);

}  // namespace quorvel::base64
