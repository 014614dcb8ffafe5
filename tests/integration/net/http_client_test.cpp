#include "src/net/http.hpp"

#include <gtest/gtest.h>

#include "base/failure.hpp"
#include "tests/fakes/fake_service.hpp"
#include "tests/fakes/run_sync.hpp"

namespace quorvel::net {
namespace {

using fakes::FakeService;
using fakes::FakeServiceOptions;
using fakes::Reply;
using fakes::run_sync;
using fakes::TestCa;
using namespace std::chrono_literals;

// A generous limit: a sanitizer build on busy cores must still finish every request it expects.
HttpOptions patient(std::vector<std::string> cas = {}) {
  HttpOptions options;
  options.request_timeout = 60s;
  options.extra_ca_pem = std::move(cas);
  return options;
}

Response send(const HttpClient& client, Request request) { return run_sync(client.send(std::move(request))); }

std::string failure_of(const HttpClient& client, Request request) {
  try {
    send(client, std::move(request));
  } catch (const Failure& f) {
    return f.code();
  }
  return "no failure";
}

Request get(std::string url) {
  Request request;
  request.url = std::move(url);
  return request;
}

// A request with a short limit of its own, for a peer that stalls on purpose.
Request impatient_get(std::string url) {
  Request request = get(std::move(url));
  request.timeout = 200ms;
  return request;
}

TEST(HttpClient, SendsMethodTargetHeadersAndJsonBody) {
  FakeService service;
  HttpClient client(patient());
  Request request;
  request.method = "POST";
  request.url = service.origin() + "/v1/device/register?platform=macos&channel=direct";
  request.set_header("x-murmelin-request-id", "1b4e28ba-2d11-4a0b-9a6f-6d9d6e6a6f6e");
  request.json(R"({"installation_id":"i","device_secret":"s"})");

  const Response response = send(client, request);
  EXPECT_EQ(response.status, 200u);
  EXPECT_NE(response.body.find("access_token"), std::string::npos);

  const auto recorded = service.requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].method, "POST");
  EXPECT_EQ(recorded[0].path, "/v1/device/register");
  EXPECT_EQ(recorded[0].query, "platform=macos&channel=direct");
  EXPECT_EQ(recorded[0].header("x-murmelin-request-id"), "1b4e28ba-2d11-4a0b-9a6f-6d9d6e6a6f6e");
  EXPECT_EQ(recorded[0].header("content-type"), "application/json");
  EXPECT_EQ(recorded[0].body, R"({"installation_id":"i","device_secret":"s"})");
}

TEST(HttpClient, SendsMultipartParts) {
  FakeService service;
  HttpClient client(patient());
  Request request;
  request.method = "POST";
  request.url = service.origin() + "/upload";
  request.multipart({{"model", std::nullopt, "", "cloud"},
                     {"file", "dictation.wav", "audio/wav", std::string("RIFF\0\x01", 6)}});
  send(client, request);

  const auto recorded = service.requests().at(0);
  const std::string type = recorded.header("content-type").value_or("");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  const std::string boundary = type.substr(type.find('=') + 1);
  const std::string expected = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\ncloud\r\n" +
                               "--" + boundary +
                               "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"dictation.wav\"\r\n" +
                               "Content-Type: audio/wav\r\n\r\n" + std::string("RIFF\0\x01", 6) + "\r\n--" + boundary +
                               "--\r\n";
  EXPECT_EQ(recorded.body, expected);
}

TEST(HttpClient, GivesErrorStatusesAsResponsesAndFollowsNoRedirect) {
  FakeService service;
  service.script("GET", "/a", Reply::json(503, R"({"error":{"code":"DOWN"}})"));
  Reply redirect = Reply::json(302, "");
  redirect.headers = {{"Location", service.origin() + "/b"}};
  service.script("GET", "/r", redirect);
  HttpClient client(patient());

  const Response failed = send(client, get(service.origin() + "/a"));
  EXPECT_EQ(failed.status, 503u);
  EXPECT_EQ(failed.body, R"({"error":{"code":"DOWN"}})");
  const Response moved = send(client, get(service.origin() + "/r"));
  EXPECT_EQ(moved.status, 302u);
  EXPECT_EQ(moved.header("location"), service.origin() + "/b");
  EXPECT_EQ(service.count("GET", "/b"), 0u);
}

TEST(HttpClient, TransportFailuresHaveTheirCodes) {
  FakeService service;
  Reply slow = Reply::json(200, "{}");
  slow.delay = 1h;  // answers long after the request gave up
  service.script("GET", "/stall", Reply::stall());
  service.script("GET", "/slow", slow);
  service.script("GET", "/reset", Reply::reset());
  service.script("GET", "/big", Reply::json(200, std::string(4096, 'x')));
  HttpOptions small = patient();
  small.body_limit = 1024;
  HttpClient client(small);

  EXPECT_EQ(failure_of(client, impatient_get(service.origin() + "/stall")), "NET_TIMEOUT");
  EXPECT_EQ(failure_of(client, impatient_get(service.origin() + "/slow")), "NET_TIMEOUT");
  EXPECT_EQ(failure_of(client, get(service.origin() + "/reset")), "NET_IO_FAILED");
  EXPECT_EQ(failure_of(client, get(service.origin() + "/big")), "NET_RESPONSE_TOO_LARGE");

  const std::string closed_origin = service.origin();
  service.stop();
  EXPECT_EQ(failure_of(client, get(closed_origin + "/x")), "NET_CONNECT_FAILED");
}

TEST(HttpClient, InvalidRequestsAreRefusedBeforeSending) {
  FakeService service;
  HttpClient client(patient());
  Request bad_header = get(service.origin() + "/v1/models");
  bad_header.set_header("x-murmelin-request-id", "id\nInjected: 1");
  EXPECT_EQ(failure_of(client, bad_header), "NET_REQUEST_INVALID");
  // 192.0.2.1 is unroutable (TEST-NET-1): an attempt would time out instead.
  EXPECT_EQ(failure_of(client, get("http://192.0.2.1/v1/desktop/bootstrap")), "NET_PLAIN_NOT_LOOPBACK");
  EXPECT_TRUE(service.requests().empty());
}

class HttpsClient : public ::testing::Test {
 protected:
  TestCa ca = TestCa::create();
};

TEST_F(HttpsClient, VerifiesTheServerAgainstTrustedAuthorities) {
  FakeService service(FakeServiceOptions{ca.issue({"localhost", "127.0.0.1"})});
  const std::string by_name = "https://localhost:" + std::to_string(service.port()) + "/v1/desktop/bootstrap";
  HttpClient trusting(patient({ca.certificate_pem()}));
  EXPECT_EQ(send(trusting, get(by_name)).status, 200u);
  EXPECT_EQ(send(trusting, get(service.origin() + "/v1/desktop/bootstrap")).status, 200u);
  const auto recorded = service.requests();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].server_name, "localhost");  // SNI for a name
  EXPECT_EQ(recorded[1].server_name, "");           // none for an address

  HttpClient system_only(patient());
  EXPECT_EQ(failure_of(system_only, get(by_name)), "NET_TLS_FAILED");
  EXPECT_EQ(service.requests().size(), 2u);
}

TEST_F(HttpsClient, RefusesACertificateForAnotherHost) {
  FakeService service(FakeServiceOptions{ca.issue({"other.example"})});
  HttpClient client(patient({ca.certificate_pem()}));
  EXPECT_EQ(failure_of(client, get("https://localhost:" + std::to_string(service.port()) + "/")), "NET_TLS_FAILED");
  EXPECT_EQ(failure_of(client, get(service.origin() + "/")), "NET_TLS_FAILED");
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(HttpsClient, RefusesACertificateOfAnotherAuthority) {
  const TestCa stranger = TestCa::create("Stranger CA");
  FakeService service(FakeServiceOptions{stranger.issue({"127.0.0.1"})});
  HttpClient client(patient({ca.certificate_pem()}));
  EXPECT_EQ(failure_of(client, get(service.origin() + "/")), "NET_TLS_FAILED");
  EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace quorvel::net
