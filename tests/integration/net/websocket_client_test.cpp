/*
 * Runs the WebSocket client against a FakeService that each test creates for itself. A test may
 * script the service's answer to a path, then drives one client coroutine through run_sync, which
 * returns its result or lets its exception out. Frames, error codes and the requests recorded by
 * the service are compared afterwards. The echo exchange is one coroutine shared by the plain and
 * the TLS test.
 */
#include "src/net/websocket.hpp"

#include <atomic>

#include <gtest/gtest.h>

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
namespace asio = boost::asio;

std::string ws_origin(const FakeService& service) {
  std::string origin = service.origin();
  return origin.replace(0, 4, "ws");  // http -> ws, https -> wss
}

// Generous limits: a sanitizer build on busy cores must still finish every handshake it expects.
WebSocketOptions patient_websocket(std::vector<std::string> cas = {}) {
  WebSocketOptions options;
  options.handshake_timeout = 60s;
  options.close_timeout = 60s;
  options.extra_ca_pem = std::move(cas);
  return options;
}

// Both parameters are taken by value so that the coroutine frame owns them across every
// suspension.
asio::awaitable<std::vector<Frame>> echo_round(std::string url, WebSocketOptions options) {
  WebSocket socket = co_await WebSocket::connect(url, {{"Authorization", "Bearer t0ken", true}}, options);
  co_await socket.send_text("hello");
  // The explicit length is needed because the literal starts with a NUL; without it the string
  // would be empty.
  co_await socket.send_binary(std::string("\x00\x01\xff", 3));
  std::vector<Frame> frames;
  frames.push_back(co_await socket.read());
  frames.push_back(co_await socket.read());
  co_await socket.close(1000, "done");
  // Reading after the close must throw. If it returns, ADD_FAILURE records that, and the frames
  // already read still go back to the caller.
  try {
    co_await socket.read();
    ADD_FAILURE() << "read after close";
  } catch (const Failure& f) { EXPECT_EQ(f.code(), "NET_WS_CLOSED"); }
  co_return frames;
}

void expect_echo(const std::vector<Frame>& frames) {
  // ASSERT leaves only this helper, not the calling test, but that is enough to guard the indexing
  // below.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].kind, FrameKind::Text);
  EXPECT_EQ(frames[0].data, "hello");
  EXPECT_EQ(frames[1].kind, FrameKind::Binary);
  EXPECT_EQ(frames[1].data, std::string("\x00\x01\xff", 3));
}

TEST(WebSocketClient, ExchangesTextAndBinaryFramesAndCloses) {
  FakeService service;
  expect_echo(run_sync(echo_round(ws_origin(service) + "/v1/echo", patient_websocket())));
  const auto recorded = service.requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_TRUE(recorded[0].websocket);
  EXPECT_EQ(recorded[0].header("authorization"), "Bearer t0ken");
}

TEST(WebSocketClient, WorksOverVerifiedTls) {
  const TestCa ca = TestCa::create();
  FakeService service(FakeServiceOptions{ca.issue({"127.0.0.1"})});
  expect_echo(run_sync(echo_round(ws_origin(service) + "/v1/echo", patient_websocket({ca.certificate_pem()}))));

  // Same service and certificate, but the client is not given the CA this time, so trust is the
  // only thing that differs from the exchange above.
  EXPECT_EQ(testing::code_of([&] { run_sync(echo_round(ws_origin(service) + "/v1/echo", patient_websocket())); }),
            "NET_TLS_FAILED")
      << "an untrusted certificate is refused";
}

// A certificate whose host name was only its common name used to be accepted.
TEST(WebSocketClient, RefusesACertificateWithoutAltNamesAndSaysWhy) {
  const TestCa ca = TestCa::create();
  // The CA is trusted and the certificate is issued for the host in the URL, so the absent
  // alternative names are the one reason left to refuse it.
  FakeService service(FakeServiceOptions{ca.issue({"localhost"}, TestCa::Issue{.alt_names = false})});
  WebSocketOptions options;
  options.handshake_timeout = 30s;
  options.extra_ca_pem = {ca.certificate_pem()};
  try {
    run_sync(WebSocket::connect("wss://localhost:" + std::to_string(service.port()) + "/v1/asr/stream", {}, options));
    ADD_FAILURE() << "a certificate without alternative names was accepted";
  } catch (const Failure& f) {
    EXPECT_EQ(f.code(), "NET_TLS_FAILED");
    EXPECT_EQ(f.detail(), "TLS handshake with localhost: certificate for another name");
  }
  // The refusal comes during the TLS handshake, before an upgrade request could be sent.
  EXPECT_TRUE(service.requests().empty());
}

TEST(WebSocketClient, RefusedHandshakeGivesStatusHeadersAndBody) {
  FakeService service;
  Reply refusal = Reply::json(403, R"({"code":"ASR_STREAM_AUTH_REJECTED"})");
  refusal.headers = {{"x-reason", "denied"}};
  service.script("GET", "/v1/asr/stream", refusal);
  try {
    run_sync(WebSocket::connect(ws_origin(service) + "/v1/asr/stream", {}, patient_websocket()));
    ADD_FAILURE() << "the refused handshake succeeded";
  } catch (const HandshakeRejected& rejected) {
    EXPECT_EQ(rejected.code(), "NET_WS_HANDSHAKE_REJECTED");
    EXPECT_EQ(rejected.response().status, 403u);
    EXPECT_EQ(rejected.response().header("x-reason"), "denied");
    EXPECT_EQ(rejected.response().body, R"({"code":"ASR_STREAM_AUTH_REJECTED"})");
  }
}

TEST(WebSocketClient, PingIsAnsweredWithPong) {
  FakeService service;
  // The callback holds its own share of the vector, so it stays valid for as long as a copy of the
  // options keeps the callback.
  auto pongs = std::make_shared<std::vector<std::string>>();
  WebSocketOptions options = patient_websocket();
  options.on_pong = [pongs](std::string_view payload) { pongs->emplace_back(payload); };
  // The lambda captures by reference and its closure is a temporary. That works because run_sync
  // finishes the coroutine within this same full expression.
  const auto frame = run_sync([&]() -> asio::awaitable<Frame> {
    WebSocket socket = co_await WebSocket::connect(ws_origin(service) + "/s", {}, options);
    co_await socket.ping("beat-1");
    // Gives read a data frame to return. The pong for the earlier ping is expected ahead of this
    // echo, so on_pong has run by the time read completes.
    co_await socket.send_text("after ping");
    Frame echoed = co_await socket.read();
    co_await socket.close();
    co_return echoed;
  }());
  EXPECT_EQ(frame.data, "after ping");
  EXPECT_EQ(*pongs, std::vector<std::string>{"beat-1"});
}

TEST(WebSocketClient, PeerCloseEndsReadingWithItsCodeAndReason) {
  FakeService service;
  const auto [frame, after] = run_sync([&]() -> asio::awaitable<std::pair<Frame, std::string>> {
    WebSocket socket = co_await WebSocket::connect(ws_origin(service) + "/s", {}, patient_websocket());
    // The fake takes this text as an order to close with code 4001 and the reason "going away".
    // The first read returns that close as a frame; only the next one throws.
    co_await socket.send_text("close:4001:going away");
    Frame closing = co_await socket.read();
    std::string later;
    try {
      co_await socket.read();
    } catch (const Failure& f) { later = f.code(); }
    co_return std::pair{closing, later};
  }());
  EXPECT_EQ(frame.kind, FrameKind::Close);
  EXPECT_EQ(frame.close_code, 4001);
  EXPECT_EQ(frame.data, "going away");
  EXPECT_EQ(after, "NET_WS_CLOSED");
}

TEST(WebSocketClient, StalledUpgradeTimesOut) {
  FakeService service;
  service.script("GET", "/s", Reply::stall());
  WebSocketOptions options = patient_websocket();
  options.handshake_timeout = 300ms;  // short: the peer never answers
  EXPECT_EQ(testing::code_of([&] { run_sync(WebSocket::connect(ws_origin(service) + "/s", {}, options)); }),
            "NET_TIMEOUT");
}

}  // namespace
}  // namespace quorvel::net
