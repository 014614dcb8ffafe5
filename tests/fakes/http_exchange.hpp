// What the HTTP fakes share: the Boost names they are written with, reading and recording a
// request, writing a scripted reply as a response, and cutting a connection.
// For the fakes' own sources only.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "tests/fakes/fake_service.hpp"

namespace quorvel::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;
using Json = nlohmann::json;
using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

// Reads one request (bodies up to 256 MiB); nothing when the connection ends or the request is not HTTP.
template <class Stream>
asio::awaitable<std::optional<HttpRequest>> read_request(Stream& stream) {
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(256 * 1024 * 1024);
  const auto [read_error, read] = co_await http::async_read(stream, buffer, parser, as_tuple(use_awaitable));
  if (read_error) co_return std::nullopt;
  co_return parser.release();
}

// The request as the tests read it: the target split into path and query, the headers in order.
RecordedRequest record_of(const HttpRequest& message);

// A Respond reply as the response to write; the connection closes after it.
HttpResponse response_of(const Reply& reply, unsigned version);

// Closes the socket with a TCP reset instead of an orderly close.
void reset_connection(tcp::socket& socket);

}  // namespace quorvel::fakes
