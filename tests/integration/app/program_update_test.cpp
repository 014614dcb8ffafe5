// The program updating itself: quorvel installed as scripts/install lays it out, asked on its bridge
// to install the signed package a loopback update endpoint offers, unpacks it into the new version
// folder, switches "current" and replaces itself with the program there, which comes back on a new
// bridge; the version it replaced still starts. The program is the test build that takes its update
// endpoint and key at run time (the product has them built in); the package holds a copy of the same
// build, so the version the program reports is the build's in both folders, and what shows the
// restart is the image the process runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "src/net/websocket.hpp"
#include "src/runtime/timeout.hpp"
#include "src/update/manifest.hpp"
#include "tests/fakes/fake_update_server.hpp"
#include "tests/fakes/run_sync.hpp"
#include "tests/support/program_session.hpp"
#include "tests/support/update_packages.hpp"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kBuildVersion = QUORVEL_APP_VERSION;

// The build's version with its last number one higher.
std::string next_version() {
  const std::string version(kBuildVersion);
  const std::size_t dot = version.rfind('.');
  return version.substr(0, dot + 1) + std::to_string(std::stoi(version.substr(dot + 1)) + 1);
}

// Where a program's web shell takes commands, from the line it announces its page with.
struct Bridge {
  std::uint16_t port = 0;
  std::string token;
};

Bridge announced_bridge(const std::string& line) {
  std::smatch match;
  if (!std::regex_search(line, match, std::regex(R"(http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64}))")))
    throw std::runtime_error("no address in \"" + line + "\"");
  return {static_cast<std::uint16_t>(std::stoi(match[1])), match[2]};
}

struct Conversation {
  std::vector<json::Value> messages;  // the answers and events, in order
  bool ended = false;                 // the program closed the connection or went away
};

// Sends `calls` on the bridge, then reads what the program sends until `enough` holds for a message,
// the connection ends, or nothing comes for a minute.
Conversation converse(const Bridge& bridge, std::vector<std::string> calls,
                      std::function<bool(const json::Value&)> enough) {
  return fakes::run_sync([](Bridge bridge, std::vector<std::string> calls,
                            std::function<bool(const json::Value&)> enough) -> boost::asio::awaitable<Conversation> {
    const std::string origin = "http://127.0.0.1:" + std::to_string(bridge.port);
    auto ws = co_await net::WebSocket::connect("ws://127.0.0.1:" + std::to_string(bridge.port) + "/bridge",
                                               {{"Origin", origin}});
    co_await ws.send_text(R"({"token":")" + bridge.token + "\"}");
    for (const auto& call : calls) co_await ws.send_text(call);
    Conversation conversation;
    for (;;) {
      net::Frame frame;
      try {
        frame = co_await runtime::with_timeout(ws.read(), 60s);
      } catch (const std::exception& error) {
        conversation.ended = std::string_view(error.what()) != runtime::kTimeout;
        co_return conversation;
      }
      if (frame.kind == net::FrameKind::Close) {
        conversation.ended = true;
        co_return conversation;
      }
      conversation.messages.push_back(json::parse(frame.data));
      if (enough(conversation.messages.back())) break;
    }
    co_await ws.close();
    co_return conversation;
  }(bridge, std::move(calls), std::move(enough)));
}

// The answer to the call with id 1, after the events sent before it.
json::Value answer(const Bridge& bridge, const std::string& command) {
  const Conversation conversation = converse(bridge, {R"({"id":1,"cmd":")" + command + R"(","args":{}})"},
                                             [](const json::Value& message) { return message.contains("id"); });
  if (conversation.messages.empty() || !conversation.messages.back().contains("id"))
    throw std::runtime_error("no answer to " + command);
  return conversation.messages.back();
}

// The file a running process's image was loaded from.
fs::path image_of(pid_t pid) { return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"); }

bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

class ProgramUpdate : public ::testing::Test {
 protected:
  ProgramUpdate() {
    run_shell("bash " + shell_quoted(QUORVEL_INSTALL_SCRIPT) + " " + QUORVEL_BUILD_PRESET + " " +
              shell_quoted(QUORVEL_PROGRAM_SERVICE) + " > /dev/null");
    // The program's service is nowhere: its start-up steps fail as they would offline.
    ::setenv("QUORVEL_PROGRAM_SERVICE_ORIGIN", "http://127.0.0.1:9", 1);
    ::setenv("QUORVEL_PROGRAM_UPDATE_ENDPOINT",
             (server.origin() + "/updates/{{target}}/{{arch}}/{{current_version}}").c_str(), 1);
    ::setenv("QUORVEL_PROGRAM_UPDATE_KEY", update_public_key().c_str(), 1);
  }
  ~ProgramUpdate() override {
    for (const pid_t pid : started) {
      ::kill(pid, SIGTERM);
      ProgramSession::wait_exit(pid);
    }
    for (const char* name :
         {"QUORVEL_PROGRAM_SERVICE_ORIGIN", "QUORVEL_PROGRAM_UPDATE_ENDPOINT", "QUORVEL_PROGRAM_UPDATE_KEY"})
      ::unsetenv(name);
  }

  fs::path install_root() const { return session.home() / ".local/share/quorvel"; }

  // Offers `version` as a package holding the installed program, signed with the trusted key.
  void offer(const std::string& version) {
    const std::string bytes = packages.program_package(version, install_root() / "current/bin/quorvel");
    const update::Platform platform = update::this_machine(kBuildVersion);
    server.set_package(bytes);
    server.set_manifest(UpdatePackages::manifest(version, platform.target + "-" + platform.arch, server.package_url(),
                                                 packages.signature(bytes)));
  }

  pid_t start(const fs::path& program) {
    started.push_back(session.start_program(program, {"--web-shell"}));
    return started.back();
  }

  ProgramSession session;
  fakes::FakeUpdateServer server;
  UpdatePackages packages{session.home() / "packages"};
  std::vector<pid_t> started;
};

TEST_F(ProgramUpdate, TheProgramInstallsTheOfferedVersionAndRestartsIntoIt) {
  const std::string version = next_version();
  offer(version);
  const pid_t program = start(install_root() / "current/bin/quorvel");
  const Bridge before = announced_bridge(session.line());
  ASSERT_EQ(image_of(program), fs::canonical(install_root() / "versions" / kBuildVersion / "bin/quorvel"));
  EXPECT_EQ(answer(before, "get_app_info")["ok"]["version"].get<std::string>(), kBuildVersion);

  const Conversation installing =
      converse(before, {R"({"id":1,"cmd":"install_update","args":{}})"}, [](const json::Value&) { return false; });
  std::vector<std::string> phases;
  for (const auto& message : installing.messages) {
    ASSERT_FALSE(message.contains("id")) << message.dump();  // the installation never answers: it restarts
    if (message["event"] == "quorvel://update-state") phases.push_back(message["payload"]["phase"].get<std::string>());
  }
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.front(), "downloading");
  ASSERT_GE(phases.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(phases.end() - 2, phases.end()),
            (std::vector<std::string>{"installing", "restartRequired"}));
  // The old image's connections went with it.
  EXPECT_TRUE(installing.ended) << "the bridge stayed open after the restart";

  // The same process now runs the program of the new version folder, on a bridge of its own.
  const Bridge after = announced_bridge(session.line());
  EXPECT_EQ(fs::read_symlink(install_root() / "current"), fs::path("versions") / version);
  EXPECT_EQ(image_of(program), fs::canonical(install_root() / "versions" / version / "bin/quorvel"));
  EXPECT_EQ(answer(after, "get_app_info")["ok"]["version"].get<std::string>(), kBuildVersion);
  EXPECT_FALSE(accepts_connections(before.port)) << "the replaced image's listener outlived it";
  EXPECT_TRUE(session.wait_for_log("update_installed"));

  // The version it replaced is still there and still starts.
  ::kill(program, SIGTERM);
  EXPECT_EQ(ProgramSession::wait_exit(program), 0);
  started.clear();
  const pid_t old = start(install_root() / "versions" / kBuildVersion / "bin/quorvel");
  const Bridge again = announced_bridge(session.line());
  EXPECT_EQ(image_of(old), fs::canonical(install_root() / "versions" / kBuildVersion / "bin/quorvel"));
  EXPECT_EQ(answer(again, "get_app_info")["ok"]["version"].get<std::string>(), kBuildVersion);
}

}  // namespace
}  // namespace quorvel::testing
