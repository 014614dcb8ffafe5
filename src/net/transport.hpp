// Connection set-up shared by the HTTP and WebSocket clients: the TLS context (system trust store
// plus extra anchors, peer verification on), TCP connect under a deadline, SNI and host-name
// verification, and the mapping of transport errors to NET_* failures. Included only by src/net/*.cpp.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include "base/failure.hpp"
#include "src/net/http.hpp"
#include "src/runtime/clock.hpp"

namespace quorvel::net::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
// The deadlines go to the sockets' timers, which run on the machine's steady clock: read through the kit's.
using Clock = std::chrono::steady_clock;
inline Clock::time_point now() { return runtime::Clock::system().now(); }

inline std::shared_ptr<ssl::context> make_tls_context(const std::vector<std::string>& extra_ca_pem) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  context->set_default_verify_paths();
  for (const auto& pem : extra_ca_pem) context->add_certificate_authority(asio::buffer(pem));
  context->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  return context;
}

inline bool is_timeout(const boost::system::error_code& ec) {
  return ec == beast::error::timeout || ec == asio::error::timed_out;
}

// Throws the NET_* failure of a transport error; `stage` says what was being done (no secrets).
[[noreturn]] inline void fail(const boost::system::error_code& ec, std::string_view stage) {
  const std::string detail = std::string(stage) + ": " + ec.message();
  if (is_timeout(ec)) throw Failure(std::string(kTimeout), detail);
  if (ec.category() == asio::error::get_ssl_category() || ec.category() == asio::ssl::error::get_stream_category())
    throw Failure(std::string(kTlsFailed), detail);
  if (ec == beast::http::error::body_limit || ec == beast::http::error::header_limit ||
      ec == beast::websocket::error::message_too_big)
    throw Failure(std::string(kResponseTooLarge), detail);
  if (ec == asio::error::connection_refused || ec == asio::error::host_unreachable ||
      ec == asio::error::network_unreachable || ec == asio::error::host_not_found ||
      ec == asio::error::host_not_found_try_again || ec.category() == asio::error::get_netdb_category() ||
      ec.category() == asio::error::get_addrinfo_category())
    throw Failure(std::string(kConnectFailed), detail);
  throw Failure(std::string(kIoFailed), detail);
}

// Resolves and connects within the deadline; the stream's expiry is left at the deadline.
inline asio::awaitable<void> connect(beast::tcp_stream& stream, const std::string& host, std::uint16_t port,
                                     Clock::time_point deadline) {
  // The resolver has no expiry of its own: a timer cancels it at the deadline.
  auto resolver = std::make_shared<tcp::resolver>(stream.get_executor());
  asio::steady_timer timer(stream.get_executor(), deadline);
  timer.async_wait([resolver](const boost::system::error_code& ec) {
    if (!ec) resolver->cancel();
  });
  const auto [resolve_error, results] = co_await resolver->async_resolve(
      host, std::to_string(port), tcp::resolver::numeric_service, asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  if (now() >= deadline) fail(beast::error::timeout, "resolve " + host);
  if (resolve_error) fail(resolve_error, "resolve " + host);
  stream.expires_at(deadline);
  const auto [connect_error, unused] = co_await stream.async_connect(results, asio::as_tuple(asio::use_awaitable));
  if (connect_error) fail(connect_error, "connect " + host + ":" + std::to_string(port));
}

// SNI (for names, not address literals) and verification of the host against the certificate's
// subject alternative names only, as browsers do: a certificate without one is refused even when its
// common name matches. The check is part of the chain verification, so its result names the failure.
inline void prepare_tls(ssl::stream<beast::tcp_stream>& stream, const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  const bool is_name = static_cast<bool>(ec);
  SSL* const session = stream.native_handle();
  if (is_name && !SSL_set_tlsext_host_name(session, host.c_str()))
    throw Failure(std::string(kTlsFailed), "cannot set the server name");
  const bool expected = is_name ? SSL_set1_host(session, host.c_str()) == 1
                                : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), host.c_str()) == 1;
  if (!expected) throw Failure(std::string(kTlsFailed), "cannot set the expected server name");
  SSL_set_hostflags(session, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  stream.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
}

// Throws the failure of a TLS handshake. When the server's certificate was refused, the detail says
// which check refused it, and nothing of the certificate itself.
[[noreturn]] inline void fail_handshake(ssl::stream<beast::tcp_stream>& stream, const boost::system::error_code& ec,
                                        const std::string& host) {
  const std::string stage = "TLS handshake with " + host;
  std::string_view check;
  switch (SSL_get_verify_result(stream.native_handle())) {
    case X509_V_OK: break;
    case X509_V_ERR_CERT_HAS_EXPIRED: check = "certificate expired"; break;
    case X509_V_ERR_CERT_NOT_YET_VALID: check = "certificate not yet valid"; break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: check = "certificate for another name"; break;
    default: check = "certificate not trusted"; break;
  }
  if (check.empty() || is_timeout(ec)) fail(ec, stage);
  throw Failure(std::string(kTlsFailed), stage + ": " + std::string(check));
}

}  // namespace quorvel::net::transport
