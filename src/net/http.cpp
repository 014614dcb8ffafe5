#include "src/net/http.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/beast/http.hpp>

#include "src/log.hpp"
#include "src/net/transport.hpp"
#include "src/net/url.hpp"

namespace quorvel::net {
namespace {

namespace http = boost::beast::http;
using transport::Clock;
using transport::asio::as_tuple;
using transport::asio::use_awaitable;

using Message = http::request<http::string_body>;

Message to_message(const Request& request, const Endpoint& endpoint) {
  Message message;
  message.version(11);
  message.method_string(request.method);
  message.target(endpoint.target);
  message.set(http::field::host, endpoint.host_header);
  for (const auto& header : request.headers) message.insert(header.name, header.value);
  if (!request.content_type.empty()) message.set(http::field::content_type, request.content_type);
  if (!request.body.empty() || !request.content_type.empty()) message.body() = request.body;
  message.keep_alive(false);
  message.prepare_payload();
  return message;
}

Response to_response(http::response<http::string_body>&& message) {
  Response response;
  response.status = message.result_int();
  for (const auto& field : message) response.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  response.body = std::move(message.body());
  return response;
}

template <class Stream>
boost::asio::awaitable<Response> exchange(Stream& stream, Message& message, Clock::time_point deadline,
                                          std::size_t body_limit) {
  boost::beast::get_lowest_layer(stream).expires_at(deadline);
  const auto [write_error, written] = co_await http::async_write(stream, message, as_tuple(use_awaitable));
  if (write_error) transport::fail(write_error, "send request");

  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(body_limit);
  const auto [read_error, read] = co_await http::async_read(stream, buffer, parser, as_tuple(use_awaitable));
  if (read_error) transport::fail(read_error, "read response");
  co_return to_response(parser.release());
}

std::string path_of(const Endpoint& endpoint) {
  return endpoint.target.substr(0, endpoint.target.find('?'));
}

}  // namespace

struct HttpClient::Shared {
  HttpOptions options;
  std::shared_ptr<transport::ssl::context> tls;
};

HttpClient::HttpClient(HttpOptions options) {
  auto tls = transport::make_tls_context(options.extra_ca_pem);
  shared_ = std::make_shared<const Shared>(Shared{std::move(options), std::move(tls)});
}

const HttpOptions& HttpClient::options() const { return shared_->options; }

boost::asio::awaitable<Response> HttpClient::send(Request request) const {
  validate(request);
  const Endpoint endpoint = parse_endpoint(request.url, Protocol::Http);
  Message message = to_message(request, endpoint);
  const auto deadline = Clock::now() + shared_->options.request_timeout;
  const auto executor = co_await boost::asio::this_coro::executor;
  const std::string path = path_of(endpoint);

  try {
    Response response;
    if (endpoint.tls) {
      transport::ssl::stream<boost::beast::tcp_stream> stream(executor, *shared_->tls);
      co_await transport::connect(stream.next_layer(), endpoint.host, endpoint.port, deadline);
      transport::prepare_tls(stream, endpoint.host);
      const auto [handshake_error] =
          co_await stream.async_handshake(transport::ssl::stream_base::client, as_tuple(use_awaitable));
      if (handshake_error) transport::fail(handshake_error, "TLS handshake with " + endpoint.host);
      response = co_await exchange(stream, message, deadline, shared_->options.body_limit);
    } else {
      boost::beast::tcp_stream stream(executor);
      co_await transport::connect(stream, endpoint.host, endpoint.port, deadline);
      response = co_await exchange(stream, message, deadline, shared_->options.body_limit);
    }
    log::write(log::Level::Debug, "http_request",
               {{"method", request.method}, {"host", endpoint.host}, {"path", path},
                {"status", std::to_string(response.status)}});
    co_return response;
  } catch (const Failure& failure) {
    log::warn("http_request_failed", {{"method", request.method}, {"host", endpoint.host}, {"path", path}},
              failure.code());
    throw;
  }
}

}  // namespace quorvel::net
