#include "src/net/websocket.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/log.hpp"
#include "src/net/endpoint.hpp"
#include "src/net/transport.hpp"
#include "src/runtime/run_on.hpp"

namespace quorvel::net {

namespace {
namespace websocket = boost::beast::websocket;
namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using transport::Clock;
using Strand = asio::strand<asio::any_io_executor>;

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
  out.reason = reason;
  return out;
}

// The NET_* failure of a WebSocket operation: protocol errors of the framing and of the upgrade's
// HTTP get codes of their own, everything else is a transport failure.
[[noreturn]] void fail_ws(const boost::system::error_code& ec, std::string_view stage) {
  const std::string detail = std::string(stage) + ": " + ec.message();
  if (ec.category() == make_error_code(websocket::error::closed).category() &&
      ec != websocket::error::message_too_big && ec != websocket::error::buffer_overflow) {
    if (ec == websocket::error::bad_frame_payload) throw Failure(std::string(kWsInvalidUtf8), detail);
    throw Failure(std::string(kWsProtocol), detail);
  }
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

// A stream layer that keeps a copy of the bytes read while `recording` is on: the upgrade reply,
// so that a refusal Beast cannot parse (two lengths, chunked with a length, a body shorter than
// declared) can still be read by refused_reply().
template <class Next>
class Recording {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit Recording(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& into) {
          auto executor = asio::get_associated_executor(handler, next_.get_executor());
          next_.async_read_some(into,
                                asio::bind_executor(executor, [this, into, handler = std::move(handler)](
                                                                  boost::system::error_code ec, std::size_t n) mutable {
                                  if (recording) keep(into, n);
                                  std::move(handler)(ec, n);
                                }));
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

  friend void teardown(boost::beast::role_type role, Recording& stream, boost::system::error_code& ec) {
    using websocket::teardown;
    teardown(role, stream.next_, ec);
  }
  // The connection is over either way; a failure of the TLS shutdown or of the last read (data
  // after close_notify, a reset) must not hide why Beast closed it (a bad frame, invalid UTF-8,
  // a message too big), which it reports only when the teardown succeeds. The teardown waits for
  // the peer to end the connection at most `teardown_limit`: Beast arms no timer of its own when a
  // read closes the connection (after a bad or oversized frame, or the peer's close frame), so a
  // peer that then stalls would hold that read forever.
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, Recording& stream, Handler&& handler) {
    using websocket::async_teardown;
    auto executor = asio::get_associated_executor(handler, stream.get_executor());
    auto& socket = boost::beast::get_lowest_layer(stream.next_).socket();
    auto deadline = std::make_shared<asio::steady_timer>(executor, stream.teardown_limit);
    deadline->async_wait(asio::bind_executor(executor, [&socket](boost::system::error_code ec) {
      if (ec) return;  // the teardown ended first
      boost::system::error_code ignored;
      socket.close(ignored);
    }));
    async_teardown(role, stream.next_,
                   asio::bind_executor(executor, [handler = std::forward<Handler>(handler),
                                                  deadline](boost::system::error_code) mutable {
                     deadline->cancel();
                     std::move(handler)(boost::system::error_code{});
                   }));
  }

  static constexpr std::size_t kLimit = 64 * 1024;
  bool recording = false;
  std::string recorded;
  std::chrono::milliseconds teardown_limit{10'000};

 private:
  template <class Buffers>
  void keep(const Buffers& buffers, std::size_t n) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && n > 0; ++it) {
      const asio::const_buffer part(*it);
      const std::size_t take = std::min(n, part.size());
      const std::size_t room = kLimit - std::min(kLimit, recorded.size());
      recorded.append(static_cast<const char*>(part.data()), std::min(take, room));
      n -= take;
    }
  }

  Next next_;
};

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
  if (space == std::string_view::npos || status_line.size() < space + 4) return std::nullopt;
  const std::string_view digits = status_line.substr(space + 1, 3);
  unsigned status = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    status = status * 10 + static_cast<unsigned>(c - '0');
  }
  if (status < 100 || status == 101 || (status_line.size() > space + 4 && status_line[space + 4] != ' '))
    return std::nullopt;
  Response response;
  response.status = status;
  head = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!head.empty()) {
    const auto next = head.find("\r\n");
    const std::string_view line = head.substr(0, next);
    head = next == std::string_view::npos ? std::string_view() : head.substr(next + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    response.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  response.body = std::string(raw.substr(end_of_headers + 4));
  return response;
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
      : strand_(std::move(strand)), options_(std::move(options)), ws_(strand_, std::forward<Args>(args)...) {
    ws_.next_layer().teardown_limit = options_.close_timeout;
  }

  websocket::stream<Next>& stream() { return ws_; }

  // Upgrades the connected (and, for TLS, handshaken) stream.
  asio::awaitable<void> upgrade(const Endpoint& endpoint, const std::vector<Header>& headers) {
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
      for (const auto& header : headers) request.set(header.name, header.value);
    }));
    websocket::response_type reply;
    auto& recorder = ws_.next_layer();
    recorder.recording = true;
    const auto [ec] =
        co_await ws_.async_handshake(reply, endpoint.host_header, endpoint.target, as_tuple(use_awaitable));
    if (ec == websocket::error::upgrade_declined) throw HandshakeRejected(to_response(reply));
    if (ec) {
      // A reply Beast could not take: read the rest (until the peer ends it, the limit or the
      // deadline) and take it as a refusal when it is one.
      if (!transport::is_timeout(ec) && ec != asio::error::operation_aborted &&
          recorder.recorded.starts_with("HTTP/")) {
        std::array<char, 4096> chunk{};
        const bool ended = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
                           ec == boost::beast::http::error::partial_message ||
                           ec == boost::beast::http::error::end_of_stream;
        while (!ended && recorder.recorded.size() < recorder.kLimit) {
          const auto [read_error, n] = co_await recorder.async_read_some(asio::buffer(chunk), as_tuple(use_awaitable));
          if (read_error) break;
        }
        if (auto refused = refused_reply(recorder.recorded)) throw HandshakeRejected(std::move(*refused));
      }
      fail_ws(ec, "WebSocket upgrade");
    }
    recorder.recording = false;
    recorder.recorded.clear();
    recorder.recorded.shrink_to_fit();

    boost::beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = options_.close_timeout;
    timeouts.idle_timeout = options_.idle_timeout.count() > 0
                                ? std::chrono::duration_cast<std::chrono::seconds>(options_.idle_timeout)
                                : websocket::stream_base::none();
    timeouts.keep_alive_pings = options_.idle_timeout.count() > 0;
    ws_.set_option(timeouts);
    ws_.read_message_max(options_.message_limit);
    ws_.control_callback([this](websocket::frame_type kind, boost::beast::string_view payload) {
      if (kind == websocket::frame_type::pong && options_.on_pong) options_.on_pong(payload);
    });
  }

  asio::awaitable<void> write(bool binary, std::string data) override {
    co_await runtime::run_on(strand_, do_write(this->shared_from_this(), binary, std::move(data)));
  }

  asio::awaitable<void> ping(std::string payload) override {
    co_await runtime::run_on(strand_, do_ping(this->shared_from_this(), std::move(payload)));
  }

  asio::awaitable<Frame> read() override {
    co_return co_await runtime::run_on(strand_, do_read(this->shared_from_this()));
  }

  asio::awaitable<void> close(std::uint16_t code, std::string reason) override {
    co_await runtime::run_on(strand_, do_close(this->shared_from_this(), code, std::move(reason)));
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
    auto [ec, written] = co_await self->ws_.async_write(asio::buffer(data), as_tuple(use_awaitable));
    if (ec == asio::error::operation_aborted || ec == websocket::error::closed) co_await self->take_read_failure(ec);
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
      self->peer_closed_ = true;
      const auto& reason = self->ws_.reason();
      co_return Frame{FrameKind::Close, std::string(reason.reason.data(), reason.reason.size()),
                      static_cast<std::uint16_t>(reason.code == websocket::close_code::none ? 1005 : reason.code)};
    }
    if (ec) {
      self->read_error_ = ec;
      fail(*self, ec, "WebSocket read");
    }
    co_return Frame{self->ws_.got_binary() ? FrameKind::Binary : FrameKind::Text,
                    boost::beast::buffers_to_string(buffer.data()), 0};
  }

  static asio::awaitable<void> do_close(Self self, std::uint16_t code, std::string reason) {
    // A read that failed has ended the connection already; how it failed (a reset, a bad frame) is
    // how the connection ended, which a closed socket's code would hide.
    if (self->closed_ && self->read_error_) fail_ws(*self->read_error_, "WebSocket close");
    self->require_open();
    auto [ec] = co_await self->ws_.async_close(close_reason_of(code, reason), as_tuple(use_awaitable));
    self->closed_ = true;
    if (ec == asio::error::operation_aborted) {
      co_await self->take_read_failure(ec);
      // The read took the peer's close frame, which Beast answered: the handshake is complete.
      if (!self->read_error_ && self->peer_closed_) ec = {};
    }
    if (ec) fail(*self, ec, "WebSocket close");
  }

  // A read running meanwhile met the failure that ended the connection (a reset, a bad frame) and
  // cut this write or close short: its failure, reported on the strand right after, is the reason.
  asio::awaitable<void> take_read_failure(boost::system::error_code& ec) {
    for (int i = 0; i < 64 && !read_error_ && !peer_closed_; ++i) co_await asio::post(strand_, use_awaitable);
    if (read_error_) ec = *read_error_;
  }

  [[noreturn]] static void fail(Session& session, const boost::system::error_code& ec, std::string_view stage) {
    session.closed_ = true;
    fail_ws(ec, stage);
  }

  Strand strand_;
  WebSocketOptions options_;
  websocket::stream<Next> ws_;
  bool closed_ = false;
  std::optional<boost::system::error_code> read_error_;  // the failure that ended the last read
  bool peer_closed_ = false;                             // a read returned the peer's close frame
};

asio::awaitable<std::shared_ptr<WebSocket::Impl>> open_plain(Strand strand, const Endpoint& endpoint,
                                                             const std::vector<Header>& headers,
                                                             WebSocketOptions options, Clock::time_point deadline) {
  auto session = std::make_shared<Session<Recording<boost::beast::tcp_stream>>>(strand, std::move(options));
  co_await transport::connect(session->stream().next_layer().next_layer(), endpoint.host, endpoint.port, deadline);
  co_await session->upgrade(endpoint, headers);
  co_return session;
}

asio::awaitable<std::shared_ptr<WebSocket::Impl>> open_tls(Strand strand, const Endpoint& endpoint,
                                                           const std::vector<Header>& headers, WebSocketOptions options,
                                                           Clock::time_point deadline) {
  const auto context = transport::make_tls_context(options.extra_ca_pem);
  using TlsStream = transport::ssl::stream<boost::beast::tcp_stream>;
  auto session = std::make_shared<Session<Recording<TlsStream>>>(strand, std::move(options), *context);
  TlsStream& tls = session->stream().next_layer().next_layer();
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
  if (impl_) impl_->abort();
}

asio::awaitable<void> WebSocket::close(std::uint16_t code, std::string reason) {
  co_await impl_->close(code, std::move(reason));
}

}  // namespace quorvel::net
