// What every request to a user-configured provider shares: the request URL formed from the
// provider's base URL, and the bound on the text a provider answers. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::providers {

inline constexpr std::size_t kMaxReplyTextBytes = 131'072;

// The reply text trimmed of surrounding white space; "PROVIDER_RESPONSE_INVALID" when it holds a
// NUL, is longer than kMaxReplyTextBytes or is blank.
std::string bounded_text(std::string_view text);

// The request URL for `suffix` ("chat/completions") under the base URL: a path already ending in
// the suffix is kept, an empty path becomes "/v1/" + suffix, any other path gets "/" + suffix.
// "PROVIDER_URL_INVALID" for a base URL that is not an absolute http or https URL.
std::string endpoint(std::string_view base_url, std::string_view suffix);

}  // namespace quorvel::providers
