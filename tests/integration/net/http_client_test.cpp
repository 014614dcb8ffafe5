/*
 * Drives the HTTP client and the streaming body reader against a fake service, then compares what
 * the service recorded with what the caller got back. Small helpers build requests, block on the
 * coroutines and turn a thrown failure into its code, so a test reads as plain calls. Replies are
 * scripted before the request that needs them, and paths without a script get the service's own
 * answer. The HTTPS tests create a certificate authority, hand its certificate to the client as an
 * extra one, and vary issuer, names and validity. Refusal tests also check that the service
 * recorded no request.
 */
#include "src/net/http.hpp"

#include <gtest/gtest.h>

#include "base/failure.hpp"
#include "tests/fakes/fake_service.hpp"
#include "tests/fakes/run_sync.hpp"
#include "tests/support/failure_of.hpp"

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
  // An empty list adds no authority, which is how the tests make a client that doesn't know the
  // test authority.
  options.extra_ca_pem = std::move(cas);
  return options;
}

// Blocks until the request has finished, so the client passed by reference outlives the coroutine
// that uses it.
Response send(const HttpClient& client, Request request) { return run_sync(client.send(std::move(request))); }

std::string failure_of(const HttpClient& client, Request request) {
  // The lambda moves the request out, so it can be run once.
  return testing::code_of([&] { send(client, std::move(request)); });
}

// Sets nothing but the URL and leaves the method at its default, which the scripts below match as
// GET.
Request get(std::string url) {
  Request request;
  request.url = std::move(url);
  return request;
}

// A request with a short limit of its own, for a peer that stalls on purpose.
Request impatient_get(std::string url) {
  Request request = get(std::move(url));
  // Overrides the client's 60 seconds for this request alone. Without it, each stalled peer would
  // hold the test for a minute.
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

  // The request is passed as a copy and stays usable afterwards.
  const Response response = send(client, request);
  EXPECT_EQ(response.status, 200u);
  EXPECT_NE(response.body.find("access_token"), std::string::npos);

  const auto recorded = service.requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].method, "POST");
  EXPECT_EQ(recorded[0].path, "/v1/device/register");
  EXPECT_EQ(recorded[0].query, "platform=macos&channel=direct");
  EXPECT_EQ(recorded[0].header("x-murmelin-request-id"), "1b4e28ba-2d11-4a0b-9a6f-6d9d6e6a6f6e");
  // The test never sets this header; it comes from the call that set the JSON body.
  EXPECT_EQ(recorded[0].header("content-type"), "application/json");
  EXPECT_EQ(recorded[0].body, R"({"installation_id":"i","device_secret":"s"})");
}

TEST(HttpClient, SendsMultipartParts) {
  FakeService service;
  HttpClient client(patient());
  Request request;
  request.method = "POST";
  request.url = service.origin() + "/upload";
  // A part without a file name gets no filename parameter, and one with an empty type gets no
  // Content-Type line. The explicit length of 6 keeps the zero byte and the one after it, where a
  // plain literal would end after "RIFF".
  request.multipart(
      {{"model", std::nullopt, "", "cloud"}, {"file", "dictation.wav", "audio/wav", std::string("RIFF\0\x01", 6)}});
  send(client, request);

  const auto recorded = service.requests().at(0);
  const std::string type = recorded.header("content-type").value_or("");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  // The client picks the boundary, so it is read back from the header that was sent. The expected
  // body is built around it and compared byte for byte, including the line breaks and the closing
  // dashes.
  const std::string boundary = type.substr(type.find('=') + 1);
  const std::string expected =
      "--" + boundary + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\ncloud\r\n" + "--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"dictation.wav\"\r\n" +
      "Content-Type: audio/wav\r\n\r\n" + std::string("RIFF\0\x01", 6) + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(recorded.body, expected);
}

TEST(HttpClient, GivesErrorStatusesAsResponsesAndFollowsNoRedirect) {
  FakeService service;
  service.script("GET", "/a", Reply::json(503, R"({"error":{"code":"DOWN"}})"));
  Reply redirect = Reply::json(302, "");
  redirect.headers = {{"Location", service.origin() + "/b"}};
  service.script("GET", "/r", redirect);
  HttpClient client(patient());

  // An error status is an ordinary response: had the client thrown, this call would have ended the
  // test.
  const Response failed = send(client, get(service.origin() + "/a"));
  EXPECT_EQ(failed.status, 503u);
  EXPECT_EQ(failed.body, R"({"error":{"code":"DOWN"}})");
  const Response moved = send(client, get(service.origin() + "/r"));
  EXPECT_EQ(moved.status, 302u);
  EXPECT_EQ(moved.header("location"), service.origin() + "/b");
  // The returned Location alone wouldn't show that the client stayed put, so the service is asked
  // whether the target was requested.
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
  // The 4096-byte reply to "/big" is four times this limit, while the other replies stay far below
  // it.
  small.body_limit = 1024;
  HttpClient client(small);

  EXPECT_EQ(failure_of(client, impatient_get(service.origin() + "/stall")), "NET_TIMEOUT");
  EXPECT_EQ(failure_of(client, impatient_get(service.origin() + "/slow")), "NET_TIMEOUT");
  EXPECT_EQ(failure_of(client, get(service.origin() + "/reset")), "NET_IO_FAILED");
  EXPECT_EQ(failure_of(client, get(service.origin() + "/big")), "NET_RESPONSE_TOO_LARGE");

  // The origin is saved while the service runs. After the stop nothing listens on that port, so
  // the failure comes from connecting and not from a timeout.
  const std::string closed_origin = service.origin();
  service.stop();
  EXPECT_EQ(failure_of(client, get(closed_origin + "/x")), "NET_CONNECT_FAILED");
}

TEST(HttpClient, InvalidRequestsAreRefusedBeforeSending) {
  FakeService service;
  HttpClient client(patient());
  Request bad_header = get(service.origin() + "/v1/models");
  // Setting the header accepts the value; the refusal comes from sending. A line break in a value
  // would otherwise start a second header line on the wire.
  bad_header.set_header("x-murmelin-request-id", "id\nInjected: 1");
  EXPECT_EQ(failure_of(client, bad_header), "NET_REQUEST_INVALID");
  // 192.0.2.1 is unroutable (TEST-NET-1): an attempt would time out instead.
  EXPECT_EQ(failure_of(client, get("http://192.0.2.1/v1/desktop/bootstrap")), "NET_PLAIN_NOT_LOOPBACK");
  EXPECT_TRUE(service.requests().empty());
}

struct Downloaded {
  unsigned status = 0;
  std::string body;
};

// The URL is taken by value because callers pass a temporary, and the coroutine keeps its own copy
// across suspensions. The client is a reference and must outlive the download.
boost::asio::awaitable<Downloaded> download(const HttpClient& client, std::string url) {
  BodyReader reader = co_await BodyReader::open(client, std::move(url), {});
  // The status is known once the reader is open, before the body is read. Pieces are then appended
  // in order until the reader has no more to give.
  Downloaded out{reader.status(), {}};
  while (auto piece = co_await reader.next_piece()) out.body += *piece;
  co_return out;
}

// Resolving a Location used to decode the path's escapes: "/obj/a%2Fb.bin" was requested as
// "/obj/a/b.bin", another object.
TEST(BodyReader, FollowsARedirectWithThePathAndQueryEscapesAsSent) {
  struct Case {
    std::string from;      // the path that answers with the redirect
    std::string location;  // the origin is put in front of a location that starts with "@"
    std::string path;
    std::string query;
  };
  // The cases cover an absolute path, a full URL and relative references. From "/dir/start",
  // "./x/../%41%62%2fc" loses its dot segments and becomes "/dir/%41%62%2fc", with %41 not turned
  // into "A" and the lower-case hex kept. In the last case "../obj/%20x" climbs out of "/dir", and
  // the old query is dropped for the new one.
  const Case cases[] = {
      {"/start", "/obj/a%2Fb.bin", "/obj/a%2Fb.bin", ""},
      {"/start", "@/obj/a%2Fb.bin?k=%2F%41", "/obj/a%2Fb.bin", "k=%2F%41"},
      {"/dir/start", "a%2Fb.bin", "/dir/a%2Fb.bin", ""},
      {"/dir/start", "./x/../%41%62%2fc", "/dir/%41%62%2fc", ""},
      {"/dir/start?old=1", "../obj/%20x?v=%3D", "/obj/%20x", "v=%3D"},
  };
  for (const auto& c : cases) {
    // A new service for each case starts with an empty record, so entry 0 is the redirect and
    // entry 1 the request that followed it.
    FakeService service;
    const std::string location = c.location.starts_with('@') ? service.origin() + c.location.substr(1) : c.location;
    Reply redirect = Reply::json(302, "");
    redirect.headers = {{"Location", location}};
    // Scripts are keyed by path, so "/dir/start?old=1" is registered as "/dir/start". Without a
    // question mark, find gives npos and substr keeps the whole string.
    const std::string from_path = c.from.substr(0, c.from.find('?'));
    service.script("GET", from_path, redirect);
    service.script("GET", c.path, Reply::json(200, "payload"));
    HttpClient client(patient());

    const Downloaded got = run_sync(download(client, service.origin() + c.from));
    EXPECT_EQ(got.status, 200u) << c.location;
    EXPECT_EQ(got.body, "payload") << c.location;
    const auto recorded = service.requests();
    ASSERT_EQ(recorded.size(), 2u) << c.location;
    EXPECT_EQ(recorded[1].path, c.path) << c.location;
    EXPECT_EQ(recorded[1].query, c.query) << c.location;
  }
}

// Each test gets an authority of its own, which a client trusts if the test passes its certificate
// along.
class HttpsClient : public ::testing::Test {
 protected:
  TestCa ca = TestCa::create();
};

TEST_F(HttpsClient, VerifiesTheServerAgainstTrustedAuthorities) {
  // The certificate lists both the name and the address, because the two requests below reach the
  // same service by different hosts.
  FakeService service(FakeServiceOptions{ca.issue({"localhost", "127.0.0.1"})});
  const std::string by_name = "https://localhost:" + std::to_string(service.port()) + "/v1/desktop/bootstrap";
  HttpClient trusting(patient({ca.certificate_pem()}));
  EXPECT_EQ(send(trusting, get(by_name)).status, 200u);
  EXPECT_EQ(send(trusting, get(service.origin() + "/v1/desktop/bootstrap")).status, 200u);
  const auto recorded = service.requests();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].server_name, "localhost");  // SNI for a name
  EXPECT_EQ(recorded[1].server_name, "");           // none for an address

  // Same service and URL as the first request, but without the extra authority. The unchanged
  // count of 2 shows that the handshake failed before a request went out.
  HttpClient system_only(patient());
  EXPECT_EQ(failure_of(system_only, get(by_name)), "NET_TLS_FAILED");
  EXPECT_EQ(service.requests().size(), 2u);
}

TEST_F(HttpsClient, RefusesACertificateForAnotherHost) {
  // The issuer is trusted here, so the host is the sole mismatch. It is tried by name and by
  // address, which certificates list as different kinds of entry.
  FakeService service(FakeServiceOptions{ca.issue({"other.example"})});
  HttpClient client(patient({ca.certificate_pem()}));
  EXPECT_EQ(failure_of(client, get("https://localhost:" + std::to_string(service.port()) + "/")), "NET_TLS_FAILED");
  EXPECT_EQ(failure_of(client, get(service.origin() + "/")), "NET_TLS_FAILED");
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(HttpsClient, RefusesACertificateOfAnotherAuthority) {
  // The reverse of the host mismatch: the address is right, but the client was given another
  // authority's certificate.
  const TestCa stranger = TestCa::create("Stranger CA");
  FakeService service(FakeServiceOptions{stranger.issue({"127.0.0.1"})});
  HttpClient client(patient({ca.certificate_pem()}));
  EXPECT_EQ(failure_of(client, get(service.origin() + "/")), "NET_TLS_FAILED");
  EXPECT_TRUE(service.requests().empty());
}

// A certificate without subject alternative names used to be accepted when its common name matched
// the host, as OpenSSL falls back to the subject.
TEST_F(HttpsClient, RefusesACertificateAndSaysWhichCheckFailed) {
  using Issue = TestCa::Issue;
  const TestCa stranger = TestCa::create("Stranger CA");
  struct Case {
    fakes::TlsIdentity identity;
    std::string host;
    std::string detail;
  };
  // Each row breaks one check and leaves the others valid, so the detail can name a single cause.
  // Validity bounds are offsets from now: -48h to -24h ended a day ago, and 24h to 48h starts
  // tomorrow.
  const Case cases[] = {
      {ca.issue({"localhost"}, Issue{.alt_names = false}), "localhost", "certificate for another name"},
      {ca.issue({"127.0.0.1"}, Issue{.alt_names = false}), "127.0.0.1", "certificate for another name"},
      {ca.issue({"other.example"}), "localhost", "certificate for another name"},
      {ca.issue({"other.example"}), "127.0.0.1", "certificate for another name"},
      {stranger.issue({"127.0.0.1"}), "127.0.0.1", "certificate not trusted"},
      {ca.issue({"127.0.0.1"}, Issue{.valid_from = -48h, .valid_until = -24h}), "127.0.0.1", "certificate expired"},
      {ca.issue({"localhost"}, Issue{.valid_from = 24h, .valid_until = 48h}), "localhost", "certificate not yet valid"},
  };
  HttpOptions options;
  options.request_timeout = 30s;
  options.extra_ca_pem = {ca.certificate_pem()};
  const HttpClient client(options);
  for (const auto& c : cases) {
    FakeService service(FakeServiceOptions{c.identity});
    const std::string url = "https://" + c.host + ":" + std::to_string(service.port()) + "/v1/desktop/bootstrap";
    const std::string expected = "TLS handshake with " + c.host + ": " + c.detail;
    // Both ways of fetching are tried against the same certificate, and must give the same code
    // and detail.
    for (const bool streamed : {false, true}) {
      try {
        if (streamed) run_sync(download(client, url));
        else send(client, get(url));
        // Reached when no failure was thrown, meaning the bad certificate was accepted.
        ADD_FAILURE() << "accepted: " << expected;
      } catch (const Failure& f) {
        EXPECT_EQ(f.code(), "NET_TLS_FAILED") << expected;
        EXPECT_EQ(f.detail(), expected);
      }
    }
    EXPECT_TRUE(service.requests().empty()) << expected;
  }
}

}  // namespace
}  // namespace quorvel::net
