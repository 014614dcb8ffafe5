#include "src/net/websocket.hpp"


#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/log.hpp"
#include "src/net/endpoint.hpp"
#include "src/net/transport.hpp"

namespace quorvel::net {

namespace {
namespace websocket = boost::beast::websocket;
namespace asio = boost::asio;
using transport::Clock;
using asio::as_tuple;
using asio::use_awaitable;
using Strand = asio::strand<asio::any_io_executor>;

Response to_response(const websocket::response_type& reply) {
  Response response;
  response.status = reply.result_int();
  for (const auto& field : reply) response.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  response.body = reply.body();
  return response;
}

websocket::close_reason close_reason_of(std::uint16_t code, const std::string& reason) {
  websocket::close_reason out;
  out.code = code;
  out.reason = reason;
  return out;
}

// The NET_* failure of a WebSocket operation: protocol errors of the framing and of the upgrade's
// HTTP get codes of their own, everything else is a transport failure.
[[noreturn]] void fail_ws(const boost::system::error_code& ec, std::string_view stage) {
  const std::string detail = std::string(stage) + ": " + ec.message();
  if (ec.category() == make_error_code(websocket::error::closed).category() && ec != websocket::error::message_too_big &&
      ec != websocket::error::buffer_overflow) {
    if (ec == websocket::error::bad_frame_payload) throw Failure(std::string(kWsInvalidUtf8), detail);
    throw Failure(std::string(kWsProtocol), detail);
  }
  if (ec.category() == make_error_code(boost::beast::http::error::bad_version).category() && ec != boost::beast::http::error::body_limit &&
      ec != boost::beast::http::error::header_limit && ec != boost::beast::http::error::end_of_stream &&
      ec != boost::beast::http::error::partial_message)
    throw Failure(std::string(kWsBadHttp), detail);
  transport::fail(ec, stage);
}

}  // namespace

HandshakeRejected::HandshakeRejected(Response response)
    : Failure(std::string(kHandshakeRejected), "status " + std::to_string(response.status)),
      response_(std::move(response)) {}

class WebSocket::Impl {
 public:
  virtual ~Impl() = default;
  virtual asio::awaitable<void> write(bool binary, std::string data) = 0;
  virtual asio::awaitable<void> ping(std::string payload) = 0;
  virtual asio::awaitable<Frame> read() = 0;
  virtual asio::awaitable<void> close(std::uint16_t code, std::string reason) = 0;
  virtual void abort() = 0;
  virtual const WebSocketOptions& options() const = 0;
};

namespace {

template <class Next>
class Session final : public WebSocket::Impl, public std::enable_shared_from_this<Session<Next>> {
 public:
  template <class... Args>
  Session(Strand strand, WebSocketOptions options, Args&&... args)
      : strand_(std::move(strand)), options_(std::move(options)), ws_(strand_, std::forward<Args>(args)...) {}

  websocket::stream<Next>& stream() { return ws_; }

  // Upgrades the connected (and, for TLS, handshaken) stream.
  asio::awaitable<void> upgrade(const Endpoint& endpoint, const std::vector<Header>& headers) {
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
      for (const auto& header : headers) request.set(header.name, header.value);
    }));
    websocket::response_type reply;
    const auto [ec] = co_await ws_.async_handshake(reply, endpoint.host_header, endpoint.target,
                                                   as_tuple(use_awaitable));
    if (ec == websocket::error::upgrade_declined) throw HandshakeRejected(to_response(reply));
    if (ec) fail_ws(ec, "WebSocket upgrade");

    boost::beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = options_.close_timeout;
    timeouts.idle_timeout = options_.idle_timeout.count() > 0 ? std::chrono::duration_cast<std::chrono::seconds>(
                                                                    options_.idle_timeout)
                                                              : websocket::stream_base::none();
    timeouts.keep_alive_pings = options_.idle_timeout.count() > 0;
    ws_.set_option(timeouts);
    ws_.read_message_max(options_.message_limit);
    ws_.control_callback([this](websocket::frame_type kind, boost::beast::string_view payload) {
      if (kind == websocket::frame_type::pong && options_.on_pong) options_.on_pong(payload);
    });
  }

  asio::awaitable<void> write(bool binary, std::string data) override {
    co_await asio::co_spawn(strand_, do_write(this->shared_from_this(), binary, std::move(data)), use_awaitable);
  }

  asio::awaitable<void> ping(std::string payload) override {
    co_await asio::co_spawn(strand_, do_ping(this->shared_from_this(), std::move(payload)), use_awaitable);
  }

  asio::awaitable<Frame> read() override {
    co_return co_await asio::co_spawn(strand_, do_read(this->shared_from_this()), use_awaitable);
  }

  asio::awaitable<void> close(std::uint16_t code, std::string reason) override {
    co_await asio::co_spawn(strand_, do_close(this->shared_from_this(), code, std::move(reason)), use_awaitable);
  }

  void abort() override {
    asio::post(strand_, [self = this->shared_from_this()] {
      boost::system::error_code ignored;
      boost::beast::get_lowest_layer(self->ws_).socket().close(ignored);
    });
  }

  const WebSocketOptions& options() const override { return options_; }

 private:
  using Self = std::shared_ptr<Session>;

  void require_open() const {
    if (closed_) throw Failure(std::string(kSocketClosed));
  }

  static asio::awaitable<void> do_write(Self self, bool binary, std::string data) {
    self->require_open();
    self->ws_.binary(binary);
    const auto [ec, written] = co_await self->ws_.async_write(asio::buffer(data), as_tuple(use_awaitable));
    if (ec) fail(*self, ec, "WebSocket write");
  }

  static asio::awaitable<void> do_ping(Self self, std::string payload) {
    self->require_open();
    const auto [ec] = co_await self->ws_.async_ping(websocket::ping_data(payload), as_tuple(use_awaitable));
    if (ec) fail(*self, ec, "WebSocket ping");
  }

  static asio::awaitable<Frame> do_read(Self self) {
    self->require_open();
    boost::beast::flat_buffer buffer;
    const auto [ec, read] = co_await self->ws_.async_read(buffer, as_tuple(use_awaitable));
    if (ec == websocket::error::closed) {
      self->closed_ = true;
      const auto& reason = self->ws_.reason();
      co_return Frame{FrameKind::Close, std::string(reason.reason.data(), reason.reason.size()),
                      static_cast<std::uint16_t>(reason.code == websocket::close_code::none ? 1005 : reason.code)};
    }
    if (ec) fail(*self, ec, "WebSocket read");
    co_return Frame{self->ws_.got_binary() ? FrameKind::Binary : FrameKind::Text,
                    boost::beast::buffers_to_string(buffer.data()), 0};
  }

  static asio::awaitable<void> do_close(Self self, std::uint16_t code, std::string reason) {
    self->require_open();
    const auto [ec] = co_await self->ws_.async_close(close_reason_of(code, reason), as_tuple(use_awaitable));
    self->closed_ = true;
    if (ec) fail(*self, ec, "WebSocket close");
  }

  [[noreturn]] static void fail(Session& session, const boost::system::error_code& ec, std::string_view stage) {
    session.closed_ = true;
    fail_ws(ec, stage);
  }

  Strand strand_;
  WebSocketOptions options_;
  websocket::stream<Next> ws_;
  bool closed_ = false;
};

asio::awaitable<std::shared_ptr<WebSocket::Impl>> open_plain(Strand strand, const Endpoint& endpoint,
                                                            const std::vector<Header>& headers,
                                                            WebSocketOptions options, Clock::time_point deadline) {
  auto session = std::make_shared<Session<boost::beast::tcp_stream>>(strand, std::move(options));
  co_await transport::connect(session->stream().next_layer(), endpoint.host, endpoint.port, deadline);
  co_await session->upgrade(endpoint, headers);
  co_return session;
}

asio::awaitable<std::shared_ptr<WebSocket::Impl>> open_tls(Strand strand, const Endpoint& endpoint,
                                                          const std::vector<Header>& headers,
                                                          WebSocketOptions options, Clock::time_point deadline) {
  const auto context = transport::make_tls_context(options.extra_ca_pem);
  using TlsStream = transport::ssl::stream<boost::beast::tcp_stream>;
  auto session = std::make_shared<Session<TlsStream>>(strand, std::move(options), *context);
  TlsStream& tls = session->stream().next_layer();
  co_await transport::connect(tls.next_layer(), endpoint.host, endpoint.port, deadline);
  transport::prepare_tls(tls, endpoint.host);
  const auto [ec] = co_await tls.async_handshake(transport::ssl::stream_base::client, as_tuple(use_awaitable));
  if (ec) transport::fail_handshake(tls, ec, endpoint.host);
  co_await session->upgrade(endpoint, headers);
  co_return session;
}

}  // namespace

asio::awaitable<WebSocket> WebSocket::connect(std::string url, std::vector<Header> headers, WebSocketOptions options) {
  const Endpoint endpoint = parse_endpoint(url, Protocol::WebSocket);
  validate_headers(headers);
  const auto deadline = Clock::now() + options.handshake_timeout;
  Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  const std::string path = endpoint.target.substr(0, endpoint.target.find('?'));
  try {
    auto impl = endpoint.tls ? co_await asio::co_spawn(strand, open_tls(strand, endpoint, headers, std::move(options), deadline), use_awaitable)
                             : co_await asio::co_spawn(strand, open_plain(strand, endpoint, headers, std::move(options), deadline), use_awaitable);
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
  if (impl_) impl_->abort();
}

asio::awaitable<void> WebSocket::close(std::uint16_t code, std::string reason) {
  co_await impl_->close(code, std::move(reason));
}

}  // namespace quorvel::net
