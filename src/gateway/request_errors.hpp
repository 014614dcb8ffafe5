// How failed service requests become codes: the network code of a transport failure, the
// service's code in a JSON error body, the account allow-list, and the public form of an origin
// for diagnostics. Pure functions (http_error rethrows the exception being handled).
#pragma once

#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "src/net/http.hpp"

namespace quorvel::gateway {

// Call from a catch block of a send or a body read: throws "NETWORK_TIMEOUT" when a timeout lies
// anywhere in the handled failure's chain, else "NETWORK_REQUEST_FAILED", the failure nested inside.
[[noreturn]] void http_error();
std::string network_code(const std::exception& transport_failure);

// The text at "/error/code" of a JSON body when it is a string.
std::optional<std::string> error_body_code(std::string_view body);

// The ASCII serialization of the URL's origin: "invalid" when it does not parse, "null" when opaque.
std::string public_origin(std::string_view url);

namespace account {
// The 47 codes of the account allow-list, the codes the page knows.
std::span<const std::string_view> account_codes();
// The code when it is on the account allow-list, else the fallback.
std::string safe_account_code(std::optional<std::string_view> code, std::string_view fallback);
// The code of a failed account reply: the allow-listed "/error/code", else "ACCOUNT_SERVICE_UNAVAILABLE".
std::string decode_account_error(const net::Response& reply);
}  // namespace account

}  // namespace quorvel::gateway
