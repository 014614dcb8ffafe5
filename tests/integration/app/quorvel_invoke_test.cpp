// quorvel-invoke as the integration tests and a developer use it: a real process on a real data
// directory, one request per line in, one answer per line out.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "tests/support/store_fixture.hpp"

namespace quorvel {
namespace {

struct Outcome {
  int exit_code;
  std::vector<std::string> lines;
};

std::string shell_quoted(std::string_view arg) {
  std::string out = "'";
  for (const char c : arg) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Runs the tool with `args` and `input` on standard input; `environment` ("NAME=value" each) is added
// to the test's own.
Outcome invoke_tool(const std::vector<std::string>& args, const std::string& input, const std::filesystem::path& scratch,
                    const std::vector<std::string>& environment = {}) {
  const auto input_file = scratch / "input.txt";
  std::ofstream(input_file) << input;
  std::string command;
  for (const auto& variable : environment) command += shell_quoted(variable) + " ";
  if (!environment.empty()) command = "env " + command;
  command += shell_quoted(QUORVEL_INVOKE);
  for (const auto& arg : args) command += " " + shell_quoted(arg);
  command += " < " + shell_quoted(input_file.string()) + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("popen failed");
  std::string output;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  const int status = ::pclose(pipe);
  Outcome run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, {}};
  std::istringstream stream(output);
  for (std::string line; std::getline(stream, line);) run.lines.push_back(line);
  return run;
}

class QuorvelInvoke : public ::testing::Test {
 protected:
  testing::TempDir scratch;
  std::string data_dir() const { return (scratch.path() / "data").string(); }
};

TEST_F(QuorvelInvoke, AnswersEveryRequestLineInOrder) {
  const std::string input =
      R"({"command":"save_local_entry","args":{"request":{"kind":"vocabulary","title":" kube ","body":"Kubernetes"}}})"
      "\n"
      R"({"command":"save_local_entry","args":{"request":{"kind":"snippet","title":"sig","body":" Best ","keyboardEnabled":false}}})"
      "\n"
      R"({"command":"save_local_entry","args":{"request":{"kind":"vocabulary","title":"KUBE","body":"k8s"}}})"
      "\n"
      R"({"command":"list_local_entries","args":{"kind":"vocabulary"}})"
      "\n\n"
      R"({"command":"list_local_entries","args":{"kind":"snippets"}})"
      "\n"
      R"({"command":"no_such_command","args":{}})"
      "\n"
      "not json\n"
      R"({"command":"clear_local_entries","args":{"kind":"vocabulary"}})"
      "\n"
      R"({"command":"list_local_entries","args":{"kind":"vocabulary"}})"
      "\n"
      R"({"command":"list_local_entries","args":{"kind":"snippet"}})"
      "\n";
  const Outcome run = invoke_tool({"--data-dir", data_dir()}, input, scratch.path());
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.lines.size(), 10u);

  const json::Value saved = json::parse(run.lines[0]).at("ok");
  EXPECT_EQ(saved.at("title"), "kube");
  EXPECT_EQ(saved.at("kind"), "vocabulary");
  EXPECT_TRUE(run.lines[0].starts_with(R"({"ok":{"id":")"));  // members in declaration order
  EXPECT_EQ(json::parse(run.lines[1]).at("ok").at("keyboardEnabled"), true);
  EXPECT_EQ(json::parse(run.lines[1]).at("ok").at("body"), " Best ");
  EXPECT_EQ(run.lines[2], R"({"error":"LOCAL_ENTRY_CONFLICT"})");
  const std::string saved_text = run.lines[0].substr(6, run.lines[0].size() - 7);
  EXPECT_EQ(run.lines[3], "{\"ok\":[" + saved_text + "]}");
  EXPECT_EQ(run.lines[4], R"({"error":"LOCAL_ENTRY_KIND_INVALID"})");
  EXPECT_EQ(run.lines[5], R"({"error":"Command no_such_command not found"})");
  EXPECT_EQ(run.lines[6], R"({"error":"INVOKE_REQUEST_INVALID"})");
  EXPECT_EQ(run.lines[7], R"({"ok":null})");
  EXPECT_EQ(run.lines[8], R"({"ok":[]})");
  EXPECT_EQ(json::parse(run.lines[9]).at("ok").size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(scratch.path() / "data" / "quorvel.sqlite3"));
}

TEST_F(QuorvelInvoke, OneCommandPrintsItsValueOrError) {
  const Outcome listed = invoke_tool({"--data-dir", data_dir(), "list_local_entries", R"({"kind":"style"})"}, "", scratch.path());
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_EQ(listed.lines, std::vector<std::string>{"[]"});

  const Outcome refused = invoke_tool({"--data-dir", data_dir(), "delete_local_entry", R"({"id":"not-a-uuid"})"}, "",
                                 scratch.path());
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.lines, std::vector<std::string>{R"("LOCAL_ENTRY_ID_INVALID")"});

  const Outcome missing = invoke_tool({"--data-dir", data_dir(), "delete_local_entry"}, "", scratch.path());
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.lines, std::vector<std::string>{
                               R"("invalid args `id` for command `delete_local_entry`: command delete_local_entry missing required key id")"});
}

// Clearing local data once deleted the temporary recordings under the real home's cache folder: the
// tool must only ever touch the folders inside its data directory.
TEST_F(QuorvelInvoke, ClearingLocalDataStaysInsideTheDataDirectory) {
  const auto home = scratch.path() / "home";
  const auto cache = home / ".cache";
  const auto canary = cache / "com.halvenmoor.Quorvel" / "protected-audio" / "retry-0b9a4c1e-7d2f-4e55-9c1a-1f2e3d4c5b6a.qaudio";
  std::filesystem::create_directories(canary.parent_path());
  std::ofstream(canary) << "canary";
  const auto inside = std::filesystem::path(data_dir()) / "cache" / "protected-audio" / canary.filename();
  std::filesystem::create_directories(inside.parent_path());
  std::ofstream(inside) << "recording";

  const Outcome run = invoke_tool({"--data-dir", data_dir(), "clear_local_data"}, "", scratch.path(),
                                  {"HOME=" + home.string(), "XDG_CACHE_HOME=" + cache.string()});
  EXPECT_EQ(run.exit_code, 0) << (run.lines.empty() ? "" : run.lines[0]);
  EXPECT_TRUE(std::filesystem::exists(canary));
  EXPECT_FALSE(std::filesystem::exists(inside));
}

TEST_F(QuorvelInvoke, RefusesAMissingDataDirectory) {
  EXPECT_EQ(invoke_tool({"list_local_entries"}, "", scratch.path()).exit_code, 2);
  EXPECT_EQ(invoke_tool({"--data-dir", data_dir(), "--keychain", "paper"}, "", scratch.path()).exit_code, 2);
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

// Runs inside the private Secret Service of with_secret_service.sh (the SecretService* filter).
class SecretServiceInvoke : public QuorvelInvoke {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
  }
};

TEST_F(SecretServiceInvoke, EntriesSurviveANewProcessThroughTheKeychain) {
  const std::vector<std::string> tool{"--data-dir", data_dir(), "--keychain", "secret-service"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = tool;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const Outcome saved = invoke_tool(
      with({"save_local_entry", R"({"request":{"kind":"snippet","title":"addr","body":"1 Main St"}})"}), "",
      scratch.path());
  ASSERT_EQ(saved.exit_code, 0);
  const Outcome listed = invoke_tool(with({"list_local_entries", R"({"kind":"snippet"})"}), "", scratch.path());
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_EQ(listed.lines, std::vector<std::string>{"[" + saved.lines.at(0) + "]"});
}

}  // namespace
}  // namespace quorvel
