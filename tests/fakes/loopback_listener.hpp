// A listener on 127.0.0.1 for the fakes: its own io_context on its own thread, an acceptor and, given
// a TLS identity, the server's TLS context for the connections to handshake with. Each accepted
// socket goes to the connection handler given to start(); the fake does the rest.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "tests/fakes/test_ca.hpp"

namespace quorvel::fakes {

class LoopbackListener {
 public:
  using Connection = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;

  // Binds at once (port 0: any free port), so that port is known before start().
  explicit LoopbackListener(const std::optional<TlsIdentity>& identity, std::uint16_t port = 0);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  void start(Connection connection);
  // Stops the thread; pending connections end with the io_context. Idempotent.
  void stop();

  boost::asio::io_context io{1};
  boost::asio::ip::tcp::acceptor acceptor{io};
  std::optional<boost::asio::ssl::context> tls;  // set with an identity
  std::uint16_t port = 0;

 private:
  boost::asio::awaitable<void> listen(Connection connection);

  std::thread thread_;
};

}  // namespace quorvel::fakes
