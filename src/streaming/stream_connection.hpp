// Opening the recognition stream: the upgrade to /v1/asr/stream with the device and account
// credentials, one token renewal after a 401, the back-off while the service reports the device
// busy, all under one time limit.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "src/gateway/gateway_client.hpp"
#include "src/net/websocket.hpp"
#include "src/streaming/stream_timings.hpp"

namespace quorvel::streaming {

struct StreamConnectRequest {
  std::string url;         // ws or wss, path /v1/asr/stream
  std::string request_id;  // hyphenated lower-case UUID, the same on every attempt
  bool fallback_capable = false;
  bool replay = false;
  std::uint64_t task_id = 0;  // the dictation's, for the phase traces (0: none)
};

// The open connection, or a failure whose outermost code names why it could not be opened.
boost::asio::awaitable<net::WebSocket> connect_stream(const GatewayClient& client, const StreamTimings& timings,
                                                      StreamConnectRequest request);

// The stream URL of a service origin: scheme ws for http, else wss; path /v1/asr/stream; no query.
// "ASR_STREAM_URL_INVALID" when the origin is not a URL with a host.
std::string stream_url(std::string_view origin);

}  // namespace quorvel::streaming
