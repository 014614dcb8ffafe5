// Base64 of bytes: the standard alphabet with padding (data URLs, images), and the URL-safe
// alphabet without padding (secrets in tokens). Each answer is built in one buffer of its final
// size, so no copy of a secret is left behind in a grown one. Pure; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvel {

std::string base64(std::span<const std::uint8_t> bytes);
std::string base64(std::string_view bytes);
std::string base64url(std::span<const std::uint8_t> bytes);

}  // namespace quorvel
