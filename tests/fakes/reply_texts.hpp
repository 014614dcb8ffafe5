// What the fakes write into their replies the way the service does: RFC 3339 stamps in whole seconds
// and percent-encoded query values. For the fakes' own sources only.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace quorvel::fakes {

// "2026-12-17T14:04:54Z": the time point, its fraction of a second dropped.
std::string rfc3339_seconds(std::chrono::system_clock::time_point at);

// `text` with every byte but the unreserved ones (letters, digits, "-", "_", ".", "~") as %XX.
std::string percent_encoded(std::string_view text);

}  // namespace quorvel::fakes
