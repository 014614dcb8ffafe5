#include "src/net/endpoint.hpp"

#include <gtest/gtest.h>

#include "base/failure.hpp"
#include "src/net/http.hpp"

namespace quorvel::net {
namespace {

struct EndpointCase {
  std::string_view url;
  Protocol protocol;
  std::string_view code;  // empty: accepted
  bool tls = false;
  std::string_view host = {};
  std::uint16_t port = 0;
  std::string_view target = {};
};

const EndpointCase kEndpointCases[] = {
    {"https://api.example.com", Protocol::Http, "", true, "api.example.com", 443, "/"},
    {"https://api.example.com:8443/v1/x?a=1&b=2", Protocol::Http, "", true, "api.example.com", 8443, "/v1/x?a=1&b=2"},
    {"http://127.0.0.1:9000/v1", Protocol::Http, "", false, "127.0.0.1", 9000, "/v1"},
    {"http://127.8.0.3/", Protocol::Http, "", false, "127.8.0.3", 80, "/"},
    {"http://LocalHost:81/", Protocol::Http, "", false, "localhost", 81, "/"},
    {"http://127.1:82/", Protocol::Http, "", false, "127.0.0.1", 82, "/"},  // numeric IPv4 as browsers read it
    {"http://[::1]:81/", Protocol::Http, "", false, "::1", 81, "/"},
    {"wss://api.example.com/v1/asr/stream", Protocol::WebSocket, "", true, "api.example.com", 443, "/v1/asr/stream"},
    {"ws://127.0.0.1:1/s", Protocol::WebSocket, "", false, "127.0.0.1", 1, "/s"},
    // plain schemes only for loopback
    {"http://api.example.com/", Protocol::Http, "NET_PLAIN_NOT_LOOPBACK"},
    {"http://128.0.0.1/", Protocol::Http, "NET_PLAIN_NOT_LOOPBACK"},
    {"http://localhost.example.com/", Protocol::Http, "NET_PLAIN_NOT_LOOPBACK"},
    {"ws://10.0.0.1/", Protocol::WebSocket, "NET_PLAIN_NOT_LOOPBACK"},
    // not a URL of the protocol
    {"wss://api.example.com/", Protocol::Http, "NET_URL_INVALID"},
    {"https://api.example.com/", Protocol::WebSocket, "NET_URL_INVALID"},
    {"ftp://api.example.com/", Protocol::Http, "NET_URL_INVALID"},
    {"/v1/relative", Protocol::Http, "NET_URL_INVALID"},
    {"https://user:pw@api.example.com/", Protocol::Http, "NET_URL_INVALID"},
    {"https://", Protocol::Http, "NET_URL_INVALID"},
    {"https://api.example.com:0/", Protocol::Http, "NET_URL_INVALID"},
};

TEST(Endpoint, ParsesAndRefusesPlainToOtherHosts) {
  for (const auto& c : kEndpointCases) {
    if (!c.code.empty()) {
      try {
        parse_endpoint(c.url, c.protocol);
        ADD_FAILURE() << c.url << " was accepted";
      } catch (const Failure& f) { EXPECT_EQ(f.code(), c.code) << c.url; }
      continue;
    }
    const Endpoint e = parse_endpoint(c.url, c.protocol);
    EXPECT_EQ(e.tls, c.tls) << c.url;
    EXPECT_EQ(e.host, c.host) << c.url;
    EXPECT_EQ(e.port, c.port) << c.url;
    EXPECT_EQ(e.target, c.target) << c.url;
  }
}

TEST(Request, HeaderValuesWithControlBytesAreRefused) {
  struct Case {
    std::string value;
    bool valid;
  };
  const Case cases[] = {{"plain value", true},
                        {"tab\tinside", true},
                        {"line\nfeed", false},
                        {"carriage\rreturn", false},
                        {std::string("nul\0x", 5), false},
                        {"del\x7f", false}};
  for (const auto& c : cases) {
    Request request;
    request.url = "https://api.example.com/";
    request.set_header("x-murmelin-request-id", c.value);
    bool valid = true;
    try {
      validate(request);
    } catch (const Failure& f) {
      EXPECT_EQ(f.code(), "NET_REQUEST_INVALID");
      valid = false;
    }
    EXPECT_EQ(valid, c.valid) << c.value;
  }
}

TEST(Request, DescriptionRedactsSensitiveHeaders) {
  Request request;
  request.url = "https://api.example.com/v1/models";
  request.set_header("Authorization", "Bearer secret-token", true);
  request.set_header("x-murmelin-request-id", "abc");
  const std::string text = request.describe();
  EXPECT_EQ(text.find("secret-token"), std::string::npos) << text;
  EXPECT_NE(text.find("Authorization: <redacted>"), std::string::npos) << text;
  EXPECT_NE(text.find("x-murmelin-request-id: abc"), std::string::npos) << text;
}

TEST(Request, SetHeaderReplacesEveryCaseOfTheName) {
  Request request;
  request.set_header("X-Thing", "1").set_header("x-thing", "2");
  ASSERT_EQ(request.headers.size(), 1u);
  EXPECT_EQ(request.headers[0].value, "2");
}

}  // namespace
}  // namespace quorvel::net
