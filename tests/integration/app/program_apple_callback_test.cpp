// An Apple sign-in completed by the callback URL the browser hands to a second quorvel: the program
// (its own start-up and run in the GTK shell, under Xvfb with a private session bus) against the
// fake service starts the sign-in, whose window shows the fake's stand-in page. A second quorvel
// started with a callback of another state hands it to the first and ends; the first ignores it
// (no exchange, the login still pending). A second quorvel with the fake's own callback completes
// the same login: one exchange, the account signed in and announced to the page.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "base/json.hpp"
#include "src/net/http.hpp"
#include "tests/fakes/fake_service.hpp"
#include "tests/fakes/run_sync.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/program_session.hpp"

namespace quorvel::testing {
namespace {

const std::string kScenarios = std::string(QUORVEL_SOURCE_DIR) + "/tests/integration/app/bridge_scenarios.js";

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// The program's callback URL the fake's Apple callback sends the browser on to, for the session
// whose stand-in page the sign-in window loaded.
std::optional<std::string> callback_url(fakes::FakeService& service) {
  std::optional<std::string> apple_state;
  for (const fakes::RecordedRequest& request : service.requests()) {
    std::smatch found;
    if (request.path == "/auth/authorize" && std::regex_search(request.query, found, std::regex("(^|&)state=([^&]+)")))
      apple_state = found[2];
  }
  if (!apple_state) return std::nullopt;
  net::Request request;
  request.url = service.origin() + "/v1/auth/apple/callback?state=" + *apple_state;
  const net::Response reply = fakes::run_sync(net::HttpClient().send(request));
  const auto location = reply.header("Location");
  if (reply.status != 302 || !location) return std::nullopt;
  return std::string(*location);
}

TEST(ProgramAppleCallback, ASecondQuorvelHandsTheCallbackToTheRunningSignIn) {
  fakes::FakeService service;
  ProgramSession session;
  ::setenv("QUORVEL_PROBE_SERVICE_ORIGIN", service.origin().c_str(), 1);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t program =
      ProgramSession::spawn({QUORVEL_BRIDGE_PROBE, "--script", kScenarios, R"({"mode":"apple"})"}, out[1]);
  ::unsetenv("QUORVEL_PROBE_SERVICE_ORIGIN");
  ::close(out[1]);
  session.adopt_output(out[0]);

  // The sign-in window shows the stand-in page: the login is pending.
  std::optional<std::string> url;
  ASSERT_TRUE(eventually([&] { return (url = callback_url(service)).has_value(); }, std::chrono::seconds(120)))
      << session.log_text();
  ASSERT_TRUE(
      std::regex_search(*url, std::regex("^com\\.halvenmoor\\.quorvel\\.macos\\.auth://apple/callback\\?state=")))
      << *url;

  // Another state's callback, with the login's own code: handed over, then ignored.
  const std::string forged = std::regex_replace(*url, std::regex("state=[^&]+"), "state=" + std::string(43, 'A'));
  ASSERT_NE(forged, *url);
  EXPECT_EQ(session.run({forged}), 0) << "the second instance hands its URL over and ends";
  ASSERT_TRUE(eventually([&] { return occurrences(session.log_text(), "urls_opened count=1") == 1; }))
      << session.log_text();
  EXPECT_EQ(service.count("POST", "/v1/auth/exchange"), 0u);

  // The login's own callback completes it.
  EXPECT_EQ(session.run({*url}), 0);
  std::string line;
  for (int i = 0; i < 50 && !line.starts_with("result ") && !line.starts_with("error "); ++i)
    line = session.line(std::chrono::seconds(120));
  ASSERT_TRUE(line.starts_with("result ")) << line << "\n" << session.log_text();
  const json::Value seen = json::parse(line.substr(7));
  EXPECT_EQ(seen.at("started"), (json::Value{{"ok", nullptr}}));
  EXPECT_EQ(seen.at("waiting"), "pending");
  EXPECT_EQ(seen.at("after"), "success");
  EXPECT_EQ(seen.at("errors"), json::Value::array()) << "nothing failed on the way, the ignored callback included";
  EXPECT_EQ(occurrences(session.log_text(), "urls_opened count=1"), 2u);
  EXPECT_EQ(service.count("POST", "/v1/auth/exchange"), 1u) << "only the login's own callback was exchanged";
  EXPECT_EQ(session.log_text().find("mu_aw_"), std::string::npos) << "an opened URL's content is never logged";

  ::kill(program, SIGTERM);
  EXPECT_EQ(ProgramSession::wait_exit(program), 0);
}

}  // namespace
}  // namespace quorvel::testing
