// The web shell of the program: quorvel --web-shell serves the embedded page with its policy to
// loopback requests that name it as their host, and takes commands on /bridge only from the page's
// own origin with the launch's token (as the first message or as the subprotocol).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <regex>
#include <string>

#include "shell/embedded_assets.hpp"
#include "src/net/http.hpp"
#include "src/net/websocket.hpp"
#include "tests/fakes/run_sync.hpp"
#include "tests/support/program_session.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

// One raw request, for a Host header no client would send; the response's status line.
std::string raw_status(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "connect failed";
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[512];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0 && answer.find("\r\n") == std::string::npos;)
    answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

class WebShellProgram : public ::testing::Test {
 protected:
  WebShellProgram() {
    program = session.start({"--web-shell"});
    const std::string line = session.line();
    std::smatch match;
    if (!std::regex_search(line, match, std::regex(R"(http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64}))")))
      throw std::runtime_error("no address: " + line + "\n" + session.log_text());
    port = static_cast<std::uint16_t>(std::stoi(match[1]));
    token = match[2];
    origin = "http://127.0.0.1:" + std::to_string(port);
  }
  ~WebShellProgram() override {
    ::kill(program, SIGTERM);
    ProgramSession::wait_exit(program);
  }

  net::Response get(const std::string& path) {
    net::Request request;
    request.url = origin + path;
    return fakes::run_sync(net::HttpClient().send(request));
  }

  // Opens /bridge with `headers`, sends `first` (if any) and then a call; the frames answered.
  std::vector<net::Frame> talk(std::vector<net::Header> headers, std::optional<std::string> first) {
    return fakes::run_sync([](std::string url, std::vector<net::Header> headers,
                              std::optional<std::string> first) -> boost::asio::awaitable<std::vector<net::Frame>> {
      auto ws = co_await net::WebSocket::connect(url, std::move(headers));
      if (first) co_await ws.send_text(*first);
      co_await ws.send_text(R"({"id":1,"cmd":"get_history_enabled","args":{}})");
      co_await ws.send_text(R"({"id":2,"cmd":"no_such_command","args":{}})");
      // The answers (or the close); an event the application sends meanwhile (the start-up's account
      // state may be published at any moment) is not one of them.
      std::vector<net::Frame> frames;
      while (frames.size() < 2) {
        net::Frame frame = co_await ws.read();
        if (frame.kind != net::FrameKind::Close && frame.data.starts_with(R"({"event":)")) continue;
        frames.push_back(std::move(frame));
        if (frames.back().kind == net::FrameKind::Close) break;
      }
      if (frames.back().kind != net::FrameKind::Close) co_await ws.close();
      co_return frames;
    }("ws://127.0.0.1:" + std::to_string(port) + "/bridge", std::move(headers), std::move(first)));
  }

  ProgramSession session;
  pid_t program = 0;
  std::uint16_t port = 0;
  std::string token;
  std::string origin;
};

TEST_F(WebShellProgram, ThePageIsServedWithItsPolicyToItsOwnHostOnly) {
  const auto page = get("/");
  EXPECT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find("<html"), std::string::npos);
  ASSERT_TRUE(page.header("Content-Security-Policy"));
  const std::string p = std::to_string(port);
  const std::string assets = "http://127.0.0.1:" + p + "/asset/ http://localhost:" + p + "/asset/";
  EXPECT_EQ(std::string(*page.header("Content-Security-Policy")),
            "default-src 'self'; img-src 'self' " + assets + " data:; media-src " + assets + "; script-src 'self' " +
                std::string(shell::startup_script_hash()) +
                "; style-src 'self' 'unsafe-inline'; connect-src ws://127.0.0.1:" + p + " ws://localhost:" + p);
  // The page as ui/ built it.
  const auto script = get("/assets/index-BjtZ7yZT.js");
  EXPECT_EQ(script.status, 200u);
  EXPECT_EQ(std::string(script.header("Content-Type").value_or("")), "text/javascript; charset=utf-8");
  EXPECT_EQ(get("/assets/index-K3Wf_1n5.css").status, 200u);
  EXPECT_EQ(get("/missing").status, 404u);
  EXPECT_EQ(raw_status(port, "GET / HTTP/1.1\r\nHost: evil.example:" + std::to_string(port) + "\r\n\r\n"),
            "HTTP/1.1 403 Forbidden");
  // The token is in the address for the page, never in the log.
  EXPECT_EQ(session.log_text().find(token), std::string::npos);
}

// Used to be served to any loopback request, so a page of another site could play the recordings.
TEST_F(WebShellProgram, RecordingsAreServedOnlyToRequestsThatNameTheToken) {
  const std::string recording =
      "/asset/" + std::string("%2Fnowhere%2Fhistory-audio%2Fa.wav");  // admitted by no history listing
  EXPECT_EQ(get(recording).status, 403u);
  EXPECT_EQ(get(recording + "?token=" + std::string(64, '0')).status, 403u);
  EXPECT_EQ(get(recording + "?other=1&token=").status, 403u);
  // With the token the scope decides: a file no listing admitted is not there.
  EXPECT_EQ(get(recording + "?token=" + token).status, 404u);
  EXPECT_EQ(session.log_text().find(token), std::string::npos);
}

TEST_F(WebShellProgram, CommandsAnswerWithTheRightTokenFromThePagesOrigin) {
  const auto frames = talk({{"Origin", origin}}, R"({"token":")" + token + "\"}");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].data, R"({"ok":true,"id":1})");
  EXPECT_EQ(frames[1].data, R"({"err":"Command no_such_command not found","id":2})");

  const auto by_protocol = talk({{"Origin", origin}, {"Sec-WebSocket-Protocol", "quorvel." + token}}, std::nullopt);
  ASSERT_EQ(by_protocol.size(), 2u);
  EXPECT_EQ(by_protocol[0].data, R"({"ok":true,"id":1})");
}

TEST_F(WebShellProgram, AWrongOrMissingTokenOrAForeignOriginIsRefused) {
  const std::string wrong(64, '0');
  for (const auto& first : {std::optional<std::string>(R"({"token":")" + wrong + "\"}"),
                            std::optional<std::string>(R"({"token":""})"), std::optional<std::string>("{}"),
                            std::optional<std::string>(R"({"id":1,"cmd":"get_history_enabled","args":{}})")}) {
    const auto frames = talk({{"Origin", origin}}, first);
    ASSERT_FALSE(frames.empty()) << *first;
    EXPECT_EQ(frames[0].kind, net::FrameKind::Close) << *first;
    EXPECT_EQ(frames[0].close_code, 1008) << *first;
  }
  const auto by_protocol = talk({{"Origin", origin}, {"Sec-WebSocket-Protocol", "quorvel." + wrong}}, std::nullopt);
  ASSERT_FALSE(by_protocol.empty());
  EXPECT_EQ(by_protocol[0].kind, net::FrameKind::Close);

  for (const char* foreign : {"http://evil.example", "null", "https://127.0.0.1"}) {
    try {
      talk({{"Origin", foreign}}, R"({"token":")" + token + "\"}");
      ADD_FAILURE() << "accepted the origin " << foreign;
    } catch (const net::HandshakeRejected& rejected) { EXPECT_EQ(rejected.response().status, 403u) << foreign; }
  }
  try {
    talk({}, R"({"token":")" + token + "\"}");
    ADD_FAILURE() << "accepted a call without an origin";
  } catch (const net::HandshakeRejected& rejected) { EXPECT_EQ(rejected.response().status, 403u); }
}

}  // namespace
}  // namespace quorvel::testing
