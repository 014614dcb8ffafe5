// The WebSocket client: connects over TLS (verified as for HTTP) or plain ws to loopback hosts,
// sends text, binary and ping frames, reads text and binary frames (pongs go to a callback) and the peer's close,
// and performs the close handshake. A refused handshake throws HandshakeRejected with the reply's
// status, headers and body. All operations of one connection run on its own strand; at most one
// read and one write (send, ping or close) may be outstanding at a time. Failures throw
// quorvel::Failure with a NET_* code.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/failure.hpp"
#include "src/net/http.hpp"

namespace quorvel::net {

inline constexpr std::string_view kHandshakeRejected = "NET_WS_HANDSHAKE_REJECTED";
// An operation on a connection that is already closed.
inline constexpr std::string_view kSocketClosed = "NET_WS_CLOSED";
// A WebSocket protocol violation by the peer (bad frame, bad close, reset framing).
inline constexpr std::string_view kWsProtocol = "NET_WS_PROTOCOL";
// A text frame (or close reason) that is not valid UTF-8.
inline constexpr std::string_view kWsInvalidUtf8 = "NET_WS_INVALID_UTF8";
// An upgrade reply that is not well-formed HTTP.
inline constexpr std::string_view kWsBadHttp = "NET_WS_BAD_HTTP";
// The peer ended the TCP connection (FIN) without a close frame; over TLS also without close_notify.
inline constexpr std::string_view kPeerEnded = "NET_WS_PEER_ENDED";
// The peer reset the TCP connection without a close frame.
inline constexpr std::string_view kPeerReset = "NET_WS_PEER_RESET";

// The peer answered the upgrade with something other than 101; `response` is its reply.
class HandshakeRejected : public Failure {
 public:
  explicit HandshakeRejected(Response response);
  const Response& response() const noexcept { return response_; }

 private:
  Response response_;
};

struct WebSocketOptions {
  // Connect, TLS and upgrade together.
  std::chrono::milliseconds handshake_timeout{30'000};
  // Waiting for the peer's close answer.
  std::chrono::milliseconds close_timeout{10'000};
  // Silence after which the connection counts as lost (pings are sent at half of it); zero: none.
  std::chrono::milliseconds idle_timeout{0};
  std::size_t message_limit = 16 * 1024 * 1024;
  std::vector<std::string> extra_ca_pem;
  // Called on the connection's strand with the payload of every pong, while a read() runs.
  std::function<void(std::string_view)> on_pong;
};

enum class FrameKind { Text, Binary, Close };

struct Frame {
  FrameKind kind = FrameKind::Text;
  std::string data;              // payload; the reason for Close
  std::uint16_t close_code = 0;  // Close only; 1005 when the peer sent none
};

class WebSocket {
 public:
  WebSocket() = default;  // no connection; only assign to it
  // Opens a connection to a ws/wss URL with the given extra headers on the upgrade request.
  static boost::asio::awaitable<WebSocket> connect(std::string url, std::vector<Header> headers,
                                                   WebSocketOptions options = {});

  boost::asio::awaitable<void> send_text(std::string text);
  boost::asio::awaitable<void> send_binary(std::string bytes);
  boost::asio::awaitable<void> ping(std::string payload = {});

  // The next text or binary frame; a Close frame once the peer closed (the close handshake
  // is then complete). Reading after that throws kSocketClosed.
  boost::asio::awaitable<Frame> read();

  // The close handshake: sends a close frame and reads (discarding data) until the peer answers,
  // within close_timeout (NET_TIMEOUT past it). A read() running meanwhile ends with a Close frame.
  // After a read failed, it throws that read's failure; after the peer's close, kSocketClosed.
  boost::asio::awaitable<void> close(std::uint16_t code = 1000, std::string reason = {});

  // Drops the connection at once without a closing handshake (the peer sees the TCP connection end);
  // pending operations fail. Safe to call on an empty or already closed connection.
  void abort() const;

  class Impl;

 private:
  explicit WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorvel::net
