// The service's text endpoint as both text routes use it: its path, and its reply read as JSON
// ("AI_RESPONSE_INVALID" when it is not). Pure; any thread.
#pragma once

#include <string_view>

#include "base/json.hpp"
#include "src/net/http.hpp"

namespace quorvel::text_routes {

inline constexpr std::string_view kTextProcessPath = "/v1/text/process";

json::Value service_reply_json(const net::Response& reply);

}  // namespace quorvel::text_routes
