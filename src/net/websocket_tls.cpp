// The TLS half of the WebSocket client (websocket_session.hpp says why it is compiled apart).
#include <boost/beast/websocket/ssl.hpp>

#include "src/net/websocket_session.hpp"

namespace quorvel::net::ws_detail {

asio::awaitable<std::shared_ptr<WebSocket::Impl>> open_tls(Strand strand, const Endpoint& endpoint,
                                                           const std::vector<Header>& headers, WebSocketOptions options,
                                                           Clock::time_point deadline) {
  // Must come before the session is built, because the options, with their extra certificates, are
  // moved into it.
  const auto context = transport::make_tls_context(options.extra_ca_pem);
  using TlsStream = transport::ssl::stream<boost::beast::tcp_stream>;
  // The session passes its strand and this context down to the TLS stream. Recording sits above
  // TLS, so a refused upgrade is recorded as decrypted text.
  auto session = std::make_shared<Session<Recording<TlsStream>>>(strand, std::move(options), *context);
  TlsStream& tls = session->stream().next_layer().next_layer();
  // The TCP stream beneath TLS connects first; the TLS handshake and then the upgrade each need
  // the layer below to be ready.
  co_await transport::connect(tls.next_layer(), endpoint.host, endpoint.port, deadline);
  transport::prepare_tls(tls, endpoint.host);
  const auto [ec] = co_await tls.async_handshake(transport::ssl::stream_base::client, as_tuple(use_awaitable));
  if (ec) transport::fail_handshake(tls, ec, endpoint.host);
  co_await session->upgrade(endpoint, headers);
  co_return session;
}

}  // namespace quorvel::net::ws_detail
