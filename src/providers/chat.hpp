// The chat-completion request of a user's text provider: the body with its system and user
// messages (the user's text with a low-detail JPEG when an image goes along). Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace quorvel::providers {

// {"model", "messages": [system, user], "stream": false}; `image` is Base64 of a JPEG.
json::Ordered text_body(std::string_view model, std::string_view system, std::string_view text,
                        const std::optional<std::string>& image);

}  // namespace quorvel::providers
