// The WebSocket connection behind WebSocket::Impl, as a template over its stream (plain TCP or
// TLS, with the recording layer that keeps a refused upgrade's bytes). For src/net's WebSocket
// sources only: websocket.cpp instantiates it for plain TCP, websocket_tls.cpp for TLS, so that each
// compiles Beast's templates for one stream type. Each connection runs on its own strand.
#pragma once

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/websocket.hpp>

#include "src/net/endpoint.hpp"
#include "src/net/transport.hpp"
#include "src/net/websocket.hpp"
#include "src/runtime/run_on.hpp"

namespace quorvel::net {

class WebSocket::Impl {
 public:
  virtual ~Impl() = default;
  virtual boost::asio::awaitable<void> write(bool binary, std::string data) = 0;
  virtual boost::asio::awaitable<void> ping(std::string payload) = 0;
  virtual boost::asio::awaitable<Frame> read() = 0;
  virtual boost::asio::awaitable<void> close(std::uint16_t code, std::string reason) = 0;
  virtual void abort() = 0;
  virtual const WebSocketOptions& options() const = 0;
};

namespace ws_detail {

namespace websocket = boost::beast::websocket;
namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using transport::Clock;
using Strand = asio::strand<asio::any_io_executor>;

Response to_response(const websocket::response_type& reply);
websocket::close_reason close_reason_of(std::uint16_t code, const std::string& reason);
// The NET_* failure of a WebSocket operation: protocol errors of the framing and of the upgrade's
// HTTP get codes of their own, everything else is a transport failure.
[[noreturn]] void fail_ws(const boost::system::error_code& ec, std::string_view stage);
// A refused upgrade read leniently from its raw bytes (websocket.cpp says how).
std::optional<Response> refused_reply(std::string_view raw);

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
                                                             WebSocketOptions options, Clock::time_point deadline);
asio::awaitable<std::shared_ptr<WebSocket::Impl>> open_tls(Strand strand, const Endpoint& endpoint,
                                                           const std::vector<Header>& headers, WebSocketOptions options,
                                                           Clock::time_point deadline);

}  // namespace ws_detail
}  // namespace quorvel::net
