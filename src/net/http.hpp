// The HTTP client: one request per connection over TLS (peer and host name always verified against
// the system trust store plus any extra anchors, SNI sent) or plain HTTP to loopback hosts, with a
// whole-request deadline, JSON and multipart bodies and no redirects followed. Values of sensitive
// headers never reach a log line. A client is cheap to copy (copies share the TLS context); send()
// may run on any executor, any number at once. Failures throw quorvel::Failure with a NET_* code.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace quorvel::net {

// Codes of the transport failures. Only NET_TIMEOUT means a deadline ran out.
inline constexpr std::string_view kTimeout = "NET_TIMEOUT";
inline constexpr std::string_view kConnectFailed = "NET_CONNECT_FAILED";
inline constexpr std::string_view kTlsFailed = "NET_TLS_FAILED";
inline constexpr std::string_view kIoFailed = "NET_IO_FAILED";
inline constexpr std::string_view kResponseTooLarge = "NET_RESPONSE_TOO_LARGE";
// A request that cannot be sent as it is (URL, method or header); nothing was sent.
inline constexpr std::string_view kRequestInvalid = "NET_REQUEST_INVALID";

struct Header {
  std::string name;
  std::string value;
  bool sensitive = false;  // kept out of logs and descriptions
};

// Case-insensitive lookup; the first match.
const Header* find_header(const std::vector<Header>& headers, std::string_view name);

struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;  // empty: none sent
  std::string data;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  std::string content_type;  // empty with an empty body: no body
  // Replaces the client's request deadline for this request alone.
  std::optional<std::chrono::milliseconds> timeout;

  // Replaces every header of that name.
  Request& set_header(std::string name, std::string value, bool sensitive = false);
  Request& json(std::string text);
  Request& multipart(const std::vector<Part>& parts);

  // "METHOD url" and the headers, sensitive values shown as "<redacted>"; for diagnostics.
  std::string describe() const;
};

struct Response {
  unsigned status = 0;
  std::vector<Header> headers;
  std::string body;

  std::optional<std::string_view> header(std::string_view name) const;
  bool ok() const { return status >= 200 && status <= 299; }
};

struct HttpOptions {
  std::chrono::milliseconds request_timeout{45'000};
  std::size_t body_limit = 64 * 1024 * 1024;
  // PEM certificates trusted in addition to the system store.
  std::vector<std::string> extra_ca_pem;
};

// Throws kRequestInvalid (or the URL's code) for a request that must not be sent: a URL that does
// not parse, plain http to a host that is not loopback, a method or header name that is no token,
// a header value holding a control byte other than TAB.
void validate(const Request& request);
// The header part of validate(): names are tokens, values hold no control byte other than TAB.
void validate_headers(const std::vector<Header>& headers);

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {});

  // Sends the request and reads the whole response within the request deadline. Any status is a
  // response; only transport failures throw.
  boost::asio::awaitable<Response> send(Request request) const;

  const HttpOptions& options() const;

 private:
  friend class BodyReader;
  struct Shared;
  std::shared_ptr<const Shared> shared_;
};

// Limits of a download: the connection (resolve, connect, TLS handshake) and the whole request.
struct DownloadTimeouts {
  std::chrono::milliseconds connect{20'000};
  std::chrono::milliseconds total{1'800'000};
};

// A GET whose body is read piece by piece, for files too large to hold in memory. Redirects are
// followed (at most kMaxRedirects); the same transport rules apply as for HttpClient. One reader
// serves one request from one coroutine at a time. Failures throw quorvel::Failure with a NET_* code.
class BodyReader {
 public:
  static constexpr int kMaxRedirects = 10;

  // Connects, sends the GET and reads the head of the final response.
  static boost::asio::awaitable<BodyReader> open(const HttpClient& client, std::string url, DownloadTimeouts timeouts);

  BodyReader(BodyReader&&) noexcept;
  BodyReader& operator=(BodyReader&&) noexcept;
  ~BodyReader();

  unsigned status() const;
  // The exact body length the response announced, if it announced one.
  std::optional<std::uint64_t> content_length() const;
  // The next piece of the body (at most 64 KiB); nothing once the body has ended. A connection
  // that ends before the announced length fails with NET_IO_FAILED.
  boost::asio::awaitable<std::optional<std::string>> next_piece();

  struct Connection;

 private:
  explicit BodyReader(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> connection_;
};

}  // namespace quorvel::net
