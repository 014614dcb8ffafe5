// Base64 in the standard alphabet with padding: the encoder, and the strict decoder that accepts
// only the canonical form (length a multiple of four, padding only at the end, no white space,
// unused bits zero), so that one text decodes to one byte string. Pure; any thread.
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

// The bytes, or nothing for a text that is not canonical Base64.
std::optional<std::string> decode_canonical(std::string_view text);

}  // namespace quorvel::base64
