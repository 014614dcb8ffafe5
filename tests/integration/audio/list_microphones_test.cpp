// list_microphones through quorvel-invoke, the program's own start-up, against a private
// PulseAudio server found through PULSE_SERVER.
#include <gtest/gtest.h>

#include <cctype>

#include <fstream>
#include <iterator>

#include "base/json.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/store_fixture.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

class ListMicrophones : public ::testing::Test {
 protected:
  // The length test comes first because the later tests read indexes 4 and 10. A line starting
  // like 2031-01-02T03 passes, while an answer such as [] is already too short.
  static bool is_log_line(const std::string& line) {
    return line.size() > 11 && std::isdigit(static_cast<unsigned char>(line[0])) && line[4] == '-' && line[10] == 'T';
  }

  // The answer line of quorvel-invoke, and its exit status.
  std::pair<int, std::string> invoke(const std::vector<std::string>& env) {
    const auto out = scratch.path() / "invoke.out";
    // Clears the output of an earlier call in the same test, so its answer cannot be taken for
    // this run's.
    std::filesystem::remove(out);
    testing::Child tool(
        {QUORVEL_INVOKE, "--data-dir", (scratch.path() / "data").string(), "--keychain", "memory", "list_microphones"},
        env, out);
    const auto status = tool.wait(60s);
    // The tool's log lines (standard error, merged here) come before its answer.
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line) && is_log_line(line)) {}
    // A wait that gives no exit status becomes -1, which matches neither of the statuses the tests
    // expect, 0 and 1.
    return {status.value_or(-1), line};
  }

  testing::TempDir scratch;
  testing::TempDir pulse_dir;
};

TEST_F(ListMicrophones, ListsThePrivateServersSourcesWithoutMonitors) {
  testing::PulseServer server(pulse_dir.path());
  EXPECT_EQ(invoke(server.environment()), std::make_pair(0, std::string("[]")));

  // The literal hands the server a backslash before each inner quote. The expected name below has
  // the quotes without backslashes.
  server.add_microphone("desk", "s16le", 48'000, 1, "Desk \\\"Mic\\\" Ü");
  server.add_microphone("usb", "float32le", 44'100, 2, "Headset");
  // Shares its description with the source before it, so only the id tells the two apart.
  server.add_microphone("usb-2", "float32le", 44'100, 2, "Headset");
  const auto [status, line] = invoke(server.environment());
  EXPECT_EQ(status, 0);
  const json::Value list = json::parse(line);
  ASSERT_EQ(list.size(), 3u) << line;
  EXPECT_EQ(list[0], json::parse(R"({"id":"coreaudio:desk","name":"Desk \"Mic\" Ü"})"));
  EXPECT_EQ(list[1], json::parse(R"({"id":"coreaudio:usb","name":"Headset"})"));
  EXPECT_EQ(list[2], json::parse(R"({"id":"coreaudio:usb-2","name":"Headset"})"));
  // Checks the raw text rather than parsed values: id is written before name, with no spaces
  // between.
  EXPECT_TRUE(line.starts_with(R"([{"id":"coreaudio:desk","name":)")) << line;
  EXPECT_EQ(line.find("monitor"), std::string::npos) << line;
}

TEST_F(ListMicrophones, WithoutAServerTheEnumerationFails) {
  // Nothing is created at this path. HOME and XDG_RUNTIME_DIR also point into the temporary
  // directory, which keeps the user's own PulseAudio settings and socket out of the test.
  const auto missing = pulse_dir.path() / "no-server";
  const auto [status, line] = invoke({"PULSE_SERVER=unix:" + missing.string(), "HOME=" + pulse_dir.path().string(),
                                      "XDG_RUNTIME_DIR=" + pulse_dir.path().string()});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(line, R"("MICROPHONE_ENUMERATION_FAILED")");
}

}  // namespace
}  // namespace quorvel
