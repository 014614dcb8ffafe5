// UUIDs in text form: random version-4 ids from the operating system's secure random source, and
// the standard parser (simple, hyphenated, braced and URN forms, hexadecimal digits in either case).
// Pure apart from the random source; thread-safe. A failing random source throws
// Failure "RANDOM_UNAVAILABLE".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::uuid {

using Bytes = std::array<std::uint8_t, 16>;

Bytes random_v4();
// 36 lower-case characters with hyphens (8-4-4-4-12).
std::string hyphenated(const Bytes& id);
// 32 lower-case hexadecimal digits.
std::string simple(const Bytes& id);

std::optional<Bytes> parse(std::string_view text) noexcept;

}  // namespace quorvel::uuid
