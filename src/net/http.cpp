/*
 * Carries out HTTP/1.1 requests over TLS or plain TCP, with a new connection for each request.
 * HttpClient::send reads a whole response into memory under a size limit, while BodyReader::open
 * follows redirects and hands the body out piece by piece. Both check the request and its endpoint
 * before connecting, then connect, do the TLS handshake where needed, and exchange messages. The
 * client's options and TLS context are shared, and errors surface as Failure.
 */
#include "src/net/http.hpp"

#include <array>

#include <boost/asio/this_coro.hpp>
#include <boost/beast/http.hpp>
#include <boost/url.hpp>

#include "base/log.hpp"
#include "src/net/endpoint.hpp"
#include "src/net/transport.hpp"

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
  // insert keeps repeated headers as separate fields, whereas the set below makes content_type
  // replace a Content-Type from this list.
  for (const auto& header : request.headers) message.insert(header.name, header.value);
  if (!request.content_type.empty()) message.set(http::field::content_type, request.content_type);
  if (!request.body.empty() || !request.content_type.empty()) message.body() = request.body;
  message.keep_alive(false);
  // Must follow the body assignment, because it derives Content-Length from the body.
  message.prepare_payload();
  return message;
}

Response to_response(http::response<http::string_body>&& message) {
  Response response;
  response.status = message.result_int();
  for (const auto& field : message)
    response.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  response.body = std::move(message.body());
  return response;
}

// Works on either stream type, which must already be connected and, for TLS, past its handshake.
// One deadline covers both writing and reading, and a body over body_limit ends as a read error.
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

std::string path_of(const Endpoint& endpoint) { return endpoint.target.substr(0, endpoint.target.find('?')); }

}  // namespace

struct HttpClient::Shared {
  HttpOptions options;
  std::shared_ptr<transport::ssl::context> tls;
};

HttpClient::HttpClient(HttpOptions options) {
  // The context is built first because the next line moves options away, including extra_ca_pem.
  auto tls = transport::make_tls_context(options.extra_ca_pem);
  shared_ = std::make_shared<const Shared>(Shared{std::move(options), std::move(tls)});
}

const HttpOptions& HttpClient::options() const { return shared_->options; }

boost::asio::awaitable<Response> HttpClient::send(Request request) const {
  validate(request);
  const Endpoint endpoint = parse_endpoint(request.url, Protocol::Http);
  Message message = to_message(request, endpoint);
  // An absolute time taken once, so connecting and exchanging share a single allowance instead of
  // each getting a new one.
  const auto deadline = transport::now() + request.timeout.value_or(shared_->options.request_timeout);
  const auto executor = co_await boost::asio::this_coro::executor;
  // The query is cut off so that the log entries below carry only the path.
  const std::string path = path_of(endpoint);

  try {
    Response response;
    if (endpoint.tls) {
      transport::ssl::stream<boost::beast::tcp_stream> stream(executor, *shared_->tls);
      co_await transport::connect(stream.next_layer(), endpoint.host, endpoint.port, deadline);
      // The order is fixed: TCP must be connected before the handshake, and the stream must be
      // prepared for the host name before the handshake uses it.
      transport::prepare_tls(stream, endpoint.host);
      const auto [handshake_error] =
          co_await stream.async_handshake(transport::ssl::stream_base::client, as_tuple(use_awaitable));
      if (handshake_error) transport::fail_handshake(stream, handshake_error, endpoint.host);
      response = co_await exchange(stream, message, deadline, shared_->options.body_limit);
    } else {
      boost::beast::tcp_stream stream(executor);
      co_await transport::connect(stream, endpoint.host, endpoint.port, deadline);
      response = co_await exchange(stream, message, deadline, shared_->options.body_limit);
    }
    log::write(log::Level::Debug, "http_request",
               {{"method", request.method},
                {"host", endpoint.host},
                {"path", path},
                {"status", std::to_string(response.status)}});
    co_return response;
  } catch (const Failure& failure) {
    log::warn("http_request_failed", {{"method", request.method}, {"host", endpoint.host}, {"path", path}},
              failure.code());
    throw;
  }
}

// ---- downloads ----------------------------------------------------------------------------------

struct BodyReader::Connection {
  // Needs to be virtual because BodyReader owns the concrete connection through a pointer to this
  // base.
  virtual ~Connection() = default;
  virtual boost::asio::awaitable<std::optional<std::string>> next_piece() = 0;
  unsigned status = 0;
  std::optional<std::uint64_t> content_length;
  std::optional<std::string> location;
};

namespace {

constexpr std::size_t kPieceBytes = 65536;

// Other 3xx answers, such as 304, are handed to the caller as they are.
bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

template <class Stream>
class StreamConnection final : public BodyReader::Connection {
 public:
  template <class... Args>
  explicit StreamConnection(Args&&... args) : stream(std::forward<Args>(args)...) {
    parser_.body_limit(boost::none);  // the caller counts the bytes
  }

  boost::asio::awaitable<void> exchange(const Endpoint& endpoint, Clock::time_point deadline) {
    http::request<http::empty_body> request{http::verb::get, endpoint.target, 11};
    request.set(http::field::host, endpoint.host_header);
    request.keep_alive(false);
    // The deadline stays on the stream, so it also bounds the later next_piece reads, and time the
    // caller spends between pieces counts against it.
    boost::beast::get_lowest_layer(stream).expires_at(deadline);
    const auto [write_error, written] = co_await http::async_write(stream, request, as_tuple(use_awaitable));
    if (write_error) transport::fail(write_error, "send request");
    const auto [read_error, read] = co_await http::async_read_header(stream, buffer_, parser_, as_tuple(use_awaitable));
    if (read_error) transport::fail(read_error, "read response head");
    status = parser_.get().result_int();
    // Stays empty when the head gives no length, as with a chunked body, so the end must be taken
    // from next_piece.
    if (const auto length = parser_.content_length()) content_length = *length;
    if (const auto found = parser_.get().find(http::field::location); found != parser_.get().end())
      location = std::string(found->value());
  }

  boost::asio::awaitable<std::optional<std::string>> next_piece() override {
    // Loops because a read can yield no body bytes, for example when it only consumes chunk
    // framing. A returned piece is therefore never empty, and nullopt means the body has ended.
    while (!parser_.is_done()) {
      parser_.get().body().data = block_.data();
      parser_.get().body().size = block_.size();
      auto [error, read] = co_await http::async_read(stream, buffer_, parser_, as_tuple(use_awaitable));
      // need_buffer only says that the block is full; the rest arrives with the next call, which
      // offers the block again.
      if (error == http::error::need_buffer) error = {};
      if (error) transport::fail(error, "read response body");
      // After the read, size holds the space left over: with 65536 offered and 60000 left, 5536
      // bytes arrived.
      const std::size_t got = block_.size() - parser_.get().body().size;
      if (got > 0) co_return std::string(block_.data(), got);
    }
    co_return std::nullopt;
  }

  Stream stream;

 private:
  boost::beast::flat_buffer buffer_;
  http::response_parser<http::buffer_body> parser_;
  std::array<char, kPieceBytes> block_{};
};

// The URL a Location names, resolved against the URL that answered it (RFC 3986 section 5.2.2) on
// the encoded components, so that every escape of the path and the query stays as the server sent it
// ("a%2Fb" is one segment, not two). Dot segments are left to the URL parser of the next request.
std::string resolve_location(const std::string& base, const std::string& location) {
  const auto base_url = boost::urls::parse_uri(base);
  const auto reference = boost::urls::parse_uri_reference(location);
  if (!base_url || !reference) throw Failure(std::string(kRequestInvalid), "redirect location");
  const boost::urls::url_view& ref = *reference;
  const auto text = [](boost::urls::string_view part) { return std::string(part.data(), part.size()); };
  const auto query_of = [&](const boost::urls::url_view& url) {
    return url.has_query() ? std::optional<std::string>(text(url.encoded_query())) : std::nullopt;
  };

  std::string scheme = text(base_url->scheme());
  bool has_authority = base_url->has_authority();
  std::string authority = text(base_url->encoded_authority());
  std::string path;
  std::optional<std::string> query = query_of(ref);
  // A location such as "//host/x" keeps the base scheme, while one with its own scheme replaces
  // the authority too, even with none.
  if (ref.has_scheme() || ref.has_authority()) {
    if (ref.has_scheme()) scheme = text(ref.scheme());
    has_authority = ref.has_authority();
    authority = text(ref.encoded_authority());
    path = text(ref.encoded_path());
  } else if (ref.encoded_path().empty()) {
    path = text(base_url->encoded_path());
    // The base query survives only when the location has neither a path nor a query.
    if (!ref.has_query()) query = query_of(*base_url);
  } else if (ref.encoded_path().starts_with('/')) {
    path = text(ref.encoded_path());
  } else {
    const std::string base_path = text(base_url->encoded_path());
    // Cuts after the last slash, so "/a/b" leaves "/a/". An empty base path under an authority
    // becomes "/", which keeps the host and the new path apart.
    path = has_authority && base_path.empty() ? "/" : base_path.substr(0, base_path.rfind('/') + 1);
    path += text(ref.encoded_path());
  }

  std::string resolved = scheme + ":";
  if (has_authority) resolved += "//" + authority;
  resolved += path;
  if (query) resolved += "?" + *query;
  return resolved;
}

}  // namespace

BodyReader::BodyReader(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
// The moves and the destructor are defaulted here, where Connection is a complete type, as its
// unique_ptr requires.
BodyReader::BodyReader(BodyReader&&) noexcept = default;
BodyReader& BodyReader::operator=(BodyReader&&) noexcept = default;
BodyReader::~BodyReader() = default;

// These accessors dereference connection_, so a reader that has been moved from must not be asked.
unsigned BodyReader::status() const { return connection_->status; }
std::optional<std::uint64_t> BodyReader::content_length() const { return connection_->content_length; }
boost::asio::awaitable<std::optional<std::string>> BodyReader::next_piece() { return connection_->next_piece(); }

boost::asio::awaitable<BodyReader> BodyReader::open(const HttpClient& client, std::string url,
                                                    DownloadTimeouts timeouts) {
  const auto executor = co_await boost::asio::this_coro::executor;
  const auto deadline = transport::now() + timeouts.total;
  // Each hop makes a new connection and passes through validate and parse_endpoint again, so a
  // redirect to a plain URL outside loopback is refused like a first request.
  for (int redirects = 0;; ++redirects) {
    Request request;
    request.url = url;
    validate(request);
    const Endpoint endpoint = parse_endpoint(url, Protocol::Http);
    // A hop gets a fresh connect allowance but never more than the total leaves: with 60 s in
    // total and 10 s to connect, a hop starting at 55 s has 5 s.
    const auto connect_deadline = std::min(deadline, transport::now() + timeouts.connect);
    std::unique_ptr<Connection> connection;
    if (endpoint.tls) {
      auto secure = std::make_unique<StreamConnection<transport::ssl::stream<boost::beast::tcp_stream>>>(
          executor, *client.shared_->tls);
      co_await transport::connect(secure->stream.next_layer(), endpoint.host, endpoint.port, connect_deadline);
      transport::prepare_tls(secure->stream, endpoint.host);
      const auto [handshake_error] =
          co_await secure->stream.async_handshake(transport::ssl::stream_base::client, as_tuple(use_awaitable));
      if (handshake_error) transport::fail_handshake(secure->stream, handshake_error, endpoint.host);
      co_await secure->exchange(endpoint, deadline);
      connection = std::move(secure);
    } else {
      auto plain = std::make_unique<StreamConnection<boost::beast::tcp_stream>>(executor);
      co_await transport::connect(plain->stream, endpoint.host, endpoint.port, connect_deadline);
      co_await plain->exchange(endpoint, deadline);
      connection = std::move(plain);
    }
    log::write(log::Level::Debug, "http_download",
               {{"host", endpoint.host}, {"path", path_of(endpoint)}, {"status", std::to_string(connection->status)}});
    // Once kMaxRedirects have been followed, a further redirect is returned as the result instead
    // of throwing, so the caller has to look at status().
    if (!is_redirect(connection->status) || !connection->location || redirects >= kMaxRedirects)
      co_return BodyReader(std::move(connection));
    // Replacing url makes the next relative location resolve against the address that sent it, not
    // the first one.
    url = resolve_location(url, *connection->location);
  }
}

}  // namespace quorvel::net
