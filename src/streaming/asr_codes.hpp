// The codes a failed recognition may end with: the allow-list of recognition codes, the reduction
// of an error chain to one code, the naming of a WebSocket transport failure, and the check of the
// service's one-session-per-device refusal. Pure functions over static data.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "src/net/http.hpp"

namespace quorvel::streaming {

// The canonical code when `text` is exactly an allowed recognition code ("EMPTY_TRANSCRIPT" answers
// "ASR_EMPTY"), else nothing. Byte for byte, case-sensitive, no trimming.
std::optional<std::string_view> known_asr_code(std::string_view text);

// The one code of a failed recognition: the first link of the chain, outermost first, that is a
// keychain code or an allowed code; "ASR_STREAM_FAILED" when none is.
std::string asr_error_code(const std::exception& error);

// The code of a transport failure of the WebSocket client, during the handshake or once open.
std::string websocket_failure_code(const std::exception& transport_failure, bool during_handshake);
// Call from a catch block: throws that code with the handled failure nested inside.
[[noreturn]] void websocket_failure(bool during_handshake);

// The code of a refused handshake's reply: an allowed code in the JSON body ("code",
// "/error/code", "error", in that order), else by status.
std::string refusal_code(const net::Response& reply);

// True only for the service's verified busy reply: 429, no transfer-encoding, exactly one valid
// content-length equal to a body of at most 4,096 bytes that is {"error":"one active ASR session is allowed"}.
bool is_device_busy(const net::Response& reply);

// The value of the single content-length header as the admission log renders it: "Some(n)" or "None".
std::string declared_length_text(const net::Response& reply);

}  // namespace quorvel::streaming
