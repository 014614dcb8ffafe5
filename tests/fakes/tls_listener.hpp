// The TLS side of the provider fakes: a listener on 127.0.0.1 that hands each connection, after the
// handshake and its first request, to a serving coroutine. For the fakes' own sources only.
#pragma once

#include <memory>

#include "tests/fakes/http_exchange.hpp"
#include "tests/fakes/loopback_listener.hpp"

namespace quorvel::fakes {

using TlsStream = ssl::stream<beast::tcp_stream>;

// A TLS listener on 127.0.0.1 that hands each connection, after the handshake and the first
// request, to `serve`.
struct Listener {
  LoopbackListener loopback;

  explicit Listener(const TlsIdentity& identity) : loopback(identity) {}

  template <class Serve>
  void start(Serve serve) {
    loopback.start([this, serve](tcp::socket socket) { return connection(std::move(socket), serve); });
  }

  void stop() { loopback.stop(); }
  std::uint16_t port() const { return loopback.port; }

  template <class Serve>
  asio::awaitable<void> connection(tcp::socket socket, Serve serve) {
    auto secure = std::make_shared<TlsStream>(beast::tcp_stream(std::move(socket)), *loopback.tls);
    const auto [handshake_error] = co_await secure->async_handshake(ssl::stream_base::server, as_tuple(use_awaitable));
    if (handshake_error) co_return;
    auto message = co_await read_request(*secure);
    if (!message) co_return;
    co_await serve(*secure, std::move(*message));
  }
};

}  // namespace quorvel::fakes
