/*
 * Opens client WebSocket connections, each served by a session object on a strand of its own.
 * connect() checks its input, fixes one deadline and awaits open_plain() or open_tls(), which
 * return a session only once the upgrade has succeeded; the other WebSocket members forward to
 * that session. The helpers in ws_detail translate for the session template: Beast replies and raw
 * refusal bytes into Response, error codes into Failure.
 */
#include "src/net/websocket.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "src/net/websocket_session.hpp"

namespace quorvel::net {
namespace ws_detail {

Response to_response(const websocket::response_type& reply) {
  Response response;
  response.status = reply.result_int();
  for (const auto& field : reply)
    response.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  response.body = reply.body();
  return response;
}

websocket::close_reason close_reason_of(std::uint16_t code, const std::string& reason) {
  websocket::close_reason out;
  out.code = code;
  // Beast holds the reason in a fixed buffer of 123 bytes, what a 125-byte control frame leaves
  // after the two-byte code; a longer reason throws here.
  out.reason = reason;
  return out;
}

[[noreturn]] void fail_ws(const boost::system::error_code& ec, std::string_view stage) {
  const std::string detail = std::string(stage) + ": " + ec.message();
  // Comparing categories catches the framing errors as a group. The two size errors share that
  // category but are limits on this side, not violations by the peer, so they fall through to
  // transport::fail().
  if (ec.category() == make_error_code(websocket::error::closed).category() &&
      ec != websocket::error::message_too_big && ec != websocket::error::buffer_overflow) {
    if (ec == websocket::error::bad_frame_payload) throw Failure(std::string(kWsInvalidUtf8), detail);
    throw Failure(std::string(kWsProtocol), detail);
  }
  // The same grouping for HTTP parse errors. The four exempted codes do not mean malformed HTTP:
  // end_of_stream becomes kPeerEnded below, the other three reach transport::fail().
  if (ec.category() == make_error_code(boost::beast::http::error::bad_version).category() &&
      ec != boost::beast::http::error::body_limit && ec != boost::beast::http::error::header_limit &&
      ec != boost::beast::http::error::end_of_stream && ec != boost::beast::http::error::partial_message)
    throw Failure(std::string(kWsBadHttp), detail);
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
      ec == boost::beast::http::error::end_of_stream)
    throw Failure(std::string(kPeerEnded), detail);
  if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe)
    throw Failure(std::string(kPeerReset), detail);
  transport::fail(ec, stage);
}

// A refused upgrade read leniently from its raw bytes: the status line, every header as it came
// (repeated ones too) and the bytes after the blank line as the body, undecoded. Nothing when the
// bytes do not start with an HTTP status line and a complete header block.
std::optional<Response> refused_reply(std::string_view raw) {
  const auto end_of_headers = raw.find("\r\n\r\n");
  if (end_of_headers == std::string_view::npos || !raw.starts_with("HTTP/1.")) return std::nullopt;
  std::string_view head = raw.substr(0, end_of_headers);
  const auto line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  const auto space = status_line.find(' ');
  // In "HTTP/1.1 403 Forbidden" the space is at 8 and the digits at 9 to 11, so 12 characters are
  // enough; the reason phrase may be missing.
  if (space == std::string_view::npos || status_line.size() < space + 4) return std::nullopt;
  const std::string_view digits = status_line.substr(space + 1, 3);
  unsigned status = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    status = status * 10 + static_cast<unsigned>(c - '0');
  }
  // A 101 accepts the upgrade, so it is no refusal. Text after the digits must start with a space,
  // which keeps "HTTP/1.1 4031" from being read as 403.
  if (status < 100 || status == 101 || (status_line.size() > space + 4 && status_line[space + 4] != ' '))
    return std::nullopt;
  Response response;
  response.status = status;
  // The last header lost its line break when the head was cut at the blank line, so npos marks the
  // final line, here and in the loop, and an empty head ends the loop.
  head = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!head.empty()) {
    const auto next = head.find("\r\n");
    const std::string_view line = head.substr(0, next);
    head = next == std::string_view::npos ? std::string_view() : head.substr(next + 2);
    const auto colon = line.find(':');
    // One line without a name discards the whole reply; upgrade() then reports Beast's original
    // error through fail_ws().
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    response.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  response.body = std::string(raw.substr(end_of_headers + 4));
  return response;
}

asio::awaitable<std::shared_ptr<WebSocket::Impl>> open_plain(Strand strand, const Endpoint& endpoint,
                                                             const std::vector<Header>& headers,
                                                             WebSocketOptions options, Clock::time_point deadline) {
  auto session = std::make_shared<Session<Recording<boost::beast::tcp_stream>>>(strand, std::move(options));
  co_await transport::connect(session->stream().next_layer().next_layer(), endpoint.host, endpoint.port, deadline);
  co_await session->upgrade(endpoint, headers);
  co_return session;
}

}  // namespace ws_detail

using namespace ws_detail;

HandshakeRejected::HandshakeRejected(Response response)
    : Failure(std::string(kHandshakeRejected), "status " + std::to_string(response.status)),
      response_(std::move(response)) {}

asio::awaitable<WebSocket> WebSocket::connect(std::string url, std::vector<Header> headers, WebSocketOptions options) {
  const Endpoint endpoint = parse_endpoint(url, Protocol::WebSocket);
  validate_headers(headers);
  const auto deadline = transport::now() + options.handshake_timeout;
  Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  // Keeps the query out of the log: "/feed?id=7" gives "/feed". Without a "?" find() returns npos
  // and the whole target stays.
  const std::string path = endpoint.target.substr(0, endpoint.target.find('?'));
  try {
    // The openers take endpoint and headers by reference; both live in this coroutine's frame,
    // which stays suspended until the opener ends.
    auto impl =
        endpoint.tls
            ? co_await runtime::run_on(strand, open_tls(strand, endpoint, headers, std::move(options), deadline))
            : co_await runtime::run_on(strand, open_plain(strand, endpoint, headers, std::move(options), deadline));
    log::write(log::Level::Debug, "websocket_open", {{"host", endpoint.host}, {"path", path}});
    co_return WebSocket(std::move(impl));
  } catch (const Failure& failure) {
    log::warn("websocket_open_failed", {{"host", endpoint.host}, {"path", path}}, failure.code());
    throw;
  }
}

asio::awaitable<void> WebSocket::send_text(std::string text) { co_await impl_->write(false, std::move(text)); }
asio::awaitable<void> WebSocket::send_binary(std::string bytes) { co_await impl_->write(true, std::move(bytes)); }
asio::awaitable<void> WebSocket::ping(std::string payload) { co_await impl_->ping(std::move(payload)); }
asio::awaitable<Frame> WebSocket::read() { co_return co_await impl_->read(); }
void WebSocket::abort() const {
  // The session posts the socket close to its strand, so this can return before the socket is
  // closed.
  if (impl_) impl_->abort();
}

asio::awaitable<void> WebSocket::close(std::uint16_t code, std::string reason) {
  co_await impl_->close(code, std::move(reason));
}

}  // namespace quorvel::net
