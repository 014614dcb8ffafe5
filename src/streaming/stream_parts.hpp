// Pieces of the service's stream protocol shared by the session task and the long-dictation
// segments: trimming, one message sent under a limit, and the release check after a settled final.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "src/net/websocket.hpp"

namespace quorvel::streaming {

// Without leading and trailing Unicode white space (the text is valid UTF-8).
std::string trim_unicode(std::string_view text);

// Sends one text or binary message within `limit` ("ASR_STREAM_TIMEOUT"); a transport failure is
// named as for an open connection.
boost::asio::awaitable<void> send_stream_message(const net::WebSocket& socket, std::string text, bool binary,
                                                 std::chrono::milliseconds limit);

// The closing handshake after a settled final, labelled `path` in its log lines: true when the
// service reset the connection instead of answering, false for a clean release;
// "ASR_CONNECTION_RELEASE_UNCONFIRMED" otherwise.
boost::asio::awaitable<bool> observe_release(net::WebSocket ws, std::string_view path, std::chrono::milliseconds limit);

}  // namespace quorvel::streaming
