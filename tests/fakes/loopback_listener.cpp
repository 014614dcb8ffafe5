#include "tests/fakes/loopback_listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel::fakes {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

LoopbackListener::LoopbackListener(const std::optional<TlsIdentity>& identity, std::uint16_t listen_port) {
  if (identity) {
    tls.emplace(ssl::context::tls_server);
    tls->use_certificate_chain(asio::buffer(identity->certificate_pem));
    tls->use_private_key(asio::buffer(identity->private_key_pem), ssl::context::pem);
  }
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), listen_port);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  // Read back because with port 0 the system picks the number.
  port = acceptor.local_endpoint().port();
}

LoopbackListener::~LoopbackListener() { stop(); }

void LoopbackListener::start(Connection connection) {
  asio::co_spawn(io, listen(std::move(connection)), asio::detached);
  thread_ = std::thread([this] { io.run(); });
}

void LoopbackListener::stop() {
  // Not started or already stopped, so the destructor may follow an explicit stop().
  if (!thread_.joinable()) return;
  io.stop();
  thread_.join();
  boost::system::error_code ignored;
  // After the join, as the accept loop uses the acceptor on the other thread.
  acceptor.close(ignored);
}

asio::awaitable<void> LoopbackListener::listen(Connection connection) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(io, connection(std::move(socket)), asio::detached);
  }
}

}  // namespace quorvel::fakes
