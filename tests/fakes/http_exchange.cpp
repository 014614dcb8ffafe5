/*
 * Turns Beast requests into the plain records the tests read and scripted replies into Beast
 * responses, and can cut a socket abruptly.
 */
#include "tests/fakes/http_exchange.hpp"

namespace quorvel::fakes {

RecordedRequest record_of(const HttpRequest& message) {
  RecordedRequest request;
  request.method = std::string(message.method_string());
  const std::string target(message.target());
  const auto question = target.find('?');
  // With no "?" the position is npos and the whole target becomes the path; "/a?b=1" gives "/a"
  // and "b=1".
  request.path = target.substr(0, question);
  if (question != std::string::npos) request.query = target.substr(question + 1);
  for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
  request.body = message.body();
  request.websocket = websocket::is_upgrade(message);
  return request;
}

HttpResponse response_of(const Reply& reply, unsigned version) {
  HttpResponse response{static_cast<http::status>(reply.status), version};
  if (!reply.content_type.empty() && !reply.body.empty()) response.set(http::field::content_type, reply.content_type);
  for (const auto& [name, value] : reply.headers) response.set(name, value);
  response.body() = reply.body;
  response.keep_alive(false);
  // Comes after the body is set, since it derives Content-Length from it.
  response.prepare_payload();
  return response;
}

void reset_connection(tcp::socket& socket) {
  boost::system::error_code ignored;
  // A zero linger makes close() send a reset; it must be set first.
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

}  // namespace quorvel::fakes
