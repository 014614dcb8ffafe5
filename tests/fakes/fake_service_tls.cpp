// The TLS half of the fake service's transport, compiled apart from the plain half: each half
// instantiates Beast's HTTP and WebSocket templates for its own stream type.
#include <boost/beast/websocket/ssl.hpp>

#include "tests/fakes/service_transport.hpp"

namespace quorvel::fakes {

asio::awaitable<void> FakeService::State::serve_tls(tcp::socket socket) {
  ssl::stream<beast::tcp_stream> secure(beast::tcp_stream(std::move(socket)), *listener.tls);
  const auto [handshake_error] = co_await secure.async_handshake(ssl::stream_base::server, as_tuple(use_awaitable));
  if (handshake_error) co_return;
  const char* server_name = SSL_get_servername(secure.native_handle(), TLSEXT_NAMETYPE_host_name);
  co_await serve(secure, server_name ? server_name : "");
}

}  // namespace quorvel::fakes
