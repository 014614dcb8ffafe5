// quorvel-invoke as the integration tests and a developer use it: a real process on a real data
// directory, one request per line in, one answer per line out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "tests/support/store_fixture.hpp"
#include "tests/support/tool_run.hpp"

namespace quorvel {
namespace {

using Outcome = testing::ToolRun;

// Runs the tool with `args` and `input` on standard input; `environment` ("NAME=value" each) is added
// to the test's own.
Outcome invoke_tool(const std::vector<std::string>& args, const std::string& input,
                    const std::filesystem::path& scratch, const std::vector<std::string>& environment = {}) {
  return testing::run_tool({QUORVEL_INVOKE, args, environment, {}, input}, scratch);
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
  const Outcome run = invoke_tool({"--data-dir", data_dir(), "--keychain", "memory"}, input, scratch.path());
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
  const Outcome listed =
      invoke_tool({"--data-dir", data_dir(), "--keychain", "memory", "list_local_entries", R"({"kind":"style"})"}, "",
                  scratch.path());
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_EQ(listed.lines, std::vector<std::string>{"[]"});

  const Outcome refused =
      invoke_tool({"--data-dir", data_dir(), "--keychain", "memory", "delete_local_entry", R"({"id":"not-a-uuid"})"},
                  "", scratch.path());
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.lines, std::vector<std::string>{R"("LOCAL_ENTRY_ID_INVALID")"});

  const Outcome missing =
      invoke_tool({"--data-dir", data_dir(), "--keychain", "memory", "delete_local_entry"}, "", scratch.path());
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(
      missing.lines,
      std::vector<std::string>{
          R"("invalid args `id` for command `delete_local_entry`: command delete_local_entry missing required key id")"});
}

// Clearing local data once deleted the temporary recordings under the real home's cache folder: the
// tool must only ever touch the folders inside its data directory.
TEST_F(QuorvelInvoke, ClearingLocalDataStaysInsideTheDataDirectory) {
  const auto home = scratch.path() / "home";
  const auto cache = home / ".cache";
  const auto canary =
      cache / "com.halvenmoor.Quorvel" / "protected-audio" / "retry-0b9a4c1e-7d2f-4e55-9c1a-1f2e3d4c5b6a.qaudio";
  std::filesystem::create_directories(canary.parent_path());
  std::ofstream(canary) << "canary";
  const auto inside = std::filesystem::path(data_dir()) / "cache" / "protected-audio" / canary.filename();
  std::filesystem::create_directories(inside.parent_path());
  std::ofstream(inside) << "recording";

  const Outcome run = invoke_tool({"--data-dir", data_dir(), "--keychain", "memory", "clear_local_data"}, "",
                                  scratch.path(), {"HOME=" + home.string(), "XDG_CACHE_HOME=" + cache.string()});
  EXPECT_EQ(run.exit_code, 0) << (run.lines.empty() ? "" : run.lines[0]);
  EXPECT_TRUE(std::filesystem::exists(canary));
  EXPECT_FALSE(std::filesystem::exists(inside));
}

TEST_F(QuorvelInvoke, RefusesAMissingDataDirectory) {
  EXPECT_EQ(invoke_tool({"list_local_entries"}, "", scratch.path()).exit_code, 2);
  EXPECT_EQ(invoke_tool({"--data-dir", data_dir(), "--keychain", "paper"}, "", scratch.path()).exit_code, 2);
  // Events come only among the answers to request lines, and the list takes nothing else.
  EXPECT_EQ(invoke_tool({"--data-dir", data_dir(), "--events", "get_settings"}, "", scratch.path()).exit_code, 2);
  EXPECT_EQ(invoke_tool({"--list", "--data-dir", data_dir()}, "", scratch.path()).exit_code, 2);
}

// With --events the page's events are lines among the answers, each before the answer of the
// command that sent it; without it only answers are written.
TEST_F(QuorvelInvoke, EventsArriveAsLinesInTheirOrder) {
  const Outcome read = invoke_tool({"--data-dir", data_dir(), "--keychain", "memory"},
                                   R"({"command":"get_dictation_settings"})"
                                   "\n",
                                   scratch.path());
  ASSERT_EQ(read.lines.size(), 1u);
  json::Value settings = json::parse(read.lines[0]).at("ok");
  const std::string save =
      json::write(json::Value{{"command", "save_dictation_settings"}, {"args", {{"settings", settings}}}});
  settings["revision"] = 1;
  const std::string save_again =
      json::write(json::Value{{"command", "save_dictation_settings"}, {"args", {{"settings", settings}}}});
  const std::string input = save + "\n" + save_again + "\n" + R"({"command":"clear_local_data"})" + "\n";

  const Outcome quiet =
      invoke_tool({"--data-dir", (scratch.path() / "quiet").string(), "--keychain", "memory"}, input, scratch.path());
  ASSERT_EQ(quiet.lines.size(), 3u);
  for (const auto& line : quiet.lines) EXPECT_FALSE(line.starts_with(R"({"event")")) << line;

  const Outcome run =
      invoke_tool({"--data-dir", data_dir(), "--keychain", "memory", "--events"}, input, scratch.path());
  EXPECT_EQ(run.exit_code, 0);
  std::vector<std::string> order;  // the answers and the events the page cares about here
  std::vector<std::uint64_t> revisions;
  for (const auto& value : run.answers()) {
    if (value.contains("ok") || value.contains("error")) {
      order.push_back(value.contains("ok") ? "answer" : "error");
      continue;
    }
    const std::string event = value.at("event").get<std::string>();
    if (event == "quorvel://mac-state") continue;
    order.push_back(event);
    if (event == "quorvel://settings-changed") revisions.push_back(value.at("payload").at("revision"));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"quorvel://settings-changed", "quorvel://settings-changed", "answer",
                                             "quorvel://settings-changed", "answer", "quorvel://file-task-changed",
                                             "quorvel://local-data-changed", "answer"}));
  EXPECT_EQ(revisions, (std::vector<std::uint64_t>{0, 1, 2})) << "the start-up's, then one per save";
}

TEST_F(QuorvelInvoke, HelpNamesBothKeychainsAndWhatTheMemoryOneLoses) {
  const Outcome help = invoke_tool({"--help"}, "", scratch.path());
  EXPECT_EQ(help.exit_code, 0);
  std::string text;
  for (const auto& line : help.lines) text += line + "\n";
  EXPECT_NE(text.find("--keychain secret-service"), std::string::npos) << text;
  EXPECT_NE(text.find("(the default)"), std::string::npos) << text;
  EXPECT_NE(text.find("--keychain memory"), std::string::npos) << text;
  EXPECT_NE(text.find("cannot be read by any later"), std::string::npos) << text;
  EXPECT_FALSE(std::filesystem::exists(data_dir())) << "help touches no folder";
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

std::string request(std::string_view command, const json::Value& args) {
  return json::write(json::Value{{"command", command}, {"args", args}});
}

// A build configured with a package table trusts the package installed in the data folder: its status
// is ready and the on-device model can be chosen.
TEST_F(QuorvelInvoke, ABuildWithAPackageTableOffersTheInstalledModel) {
  const auto package = scratch.path() / "data" / "models" / "bilingual-v1";
  std::filesystem::create_directories(package.parent_path());
  std::filesystem::copy(std::filesystem::path(QUORVEL_FIXTURES) / "local_asr" / "tones", package);
  testing::LineTool tool({QUORVEL_INVOKE_TONES, {"--data-dir", data_dir(), "--keychain", "memory"}, {}, {}, {}});
  const auto ask = [&](std::string_view command, const json::Value& args) {
    tool.send(request(command, args));
    return json::parse(tool.answer());
  };
  const json::Value status = ask("get_local_model_status", json::Value::object());
  ASSERT_TRUE(status.contains("ok")) << json::write(status);
  EXPECT_EQ(status.at("ok").at("state"), "ready");

  json::Value document = ask("get_settings", json::Value::object()).at("ok");
  document["asrModel"] = "localZipformer";
  const json::Value saved = ask("save_dictation_settings", {{"settings", document}});
  ASSERT_TRUE(saved.contains("ok")) << json::write(saved);
  EXPECT_EQ(ask("get_settings", json::Value::object()).at("ok").at("asrModel"), "localZipformer");
}

// The recogniser's library (and ONNX Runtime with it) is mapped by the first recognition only: a
// process that has answered other commands has neither in its address space.
TEST_F(QuorvelInvoke, CommandsThatRecogniseNothingLeaveTheRecogniserUnmapped) {
  testing::LineTool tool({QUORVEL_INVOKE, {"--data-dir", data_dir(), "--keychain", "memory"}, {}, {}, {}});
  tool.send(request("get_settings", json::Value::object()));
  ASSERT_TRUE(tool.answer().starts_with(R"({"ok":)"));
  tool.send(request("get_local_model_status", json::Value::object()));
  (void)tool.answer();
  std::ifstream maps("/proc/" + std::to_string(tool.pid()) + "/maps");
  ASSERT_TRUE(maps.is_open());
  std::size_t mapped = 0;
  for (std::string line; std::getline(maps, line); ++mapped) {
    EXPECT_EQ(line.find("onnxruntime"), std::string::npos) << line;
    EXPECT_EQ(line.find("sherpa-onnx"), std::string::npos) << line;
  }
  EXPECT_GT(mapped, 0u);
}

// Several processes on one data folder used to save side by side, each from what it had read (the
// store's transactions kept exactly one save of a revision, a trigger or the last place under the
// limit). A data folder belongs to one running process now: the others end at their start with
// LOCAL_DATA_IN_USE, answer nothing and change nothing, and the owner's rules hold as before.
TEST_F(SecretServiceInvoke, ProcessesOnAFolderAnotherHoldsAnswerNothingAndChangeNothing) {
  const std::vector<std::string> args{"--data-dir", data_dir(), "--keychain", "secret-service"};
  testing::LineTool owner(testing::ToolCall{QUORVEL_INVOKE, args, {}, {}, {}});
  const auto ask = [&](std::string_view command, const json::Value& call_args) {
    owner.send(request(command, call_args));
    return json::parse(owner.answer());
  };
  json::Value document = ask("get_settings", json::Value::object()).at("ok");
  const auto revision = document.at("revision").get<std::uint64_t>();
  document["uiLanguage"] = "en-US";
  const std::string save = request("save_dictation_settings", {{"settings", document}});
  const std::string snippet =
      request("save_local_entry", {{"request", {{"kind", "snippet"}, {"title", "sig"}, {"body", "other"}}}});

  constexpr int kOthers = 5;
  for (int i = 0; i < kOthers; ++i) {
    const Outcome other = invoke_tool(args, save + "\n" + snippet + "\n", scratch.path());
    EXPECT_EQ(other.exit_code, 3) << i;
    EXPECT_TRUE(other.lines.empty()) << i << ": " << other.lines.front();
  }

  EXPECT_TRUE(ask("save_dictation_settings", {{"settings", document}}).contains("ok"));
  EXPECT_EQ(ask("save_dictation_settings", {{"settings", document}}), json::Value({{"error", "SETTINGS_CHANGED"}}));
  EXPECT_EQ(ask("get_settings", json::Value::object()).at("ok").at("revision"), revision + 1);
  EXPECT_EQ(ask("list_local_entries", {{"kind", "snippet"}}).at("ok"), json::Value::array());
}

// The tool used to keep its keys in memory unless told otherwise, so a user's entries were
// unreadable at the next start; the Secret Service is the default, as in the program.
TEST_F(SecretServiceInvoke, EntriesSurviveANewProcessThroughTheKeychain) {
  for (const std::vector<std::string>& keychain : {std::vector<std::string>{}, {"--keychain", "secret-service"}}) {
    const std::string folder = data_dir() + (keychain.empty() ? "-default" : "-secret-service");
    auto with = [&](std::vector<std::string> more) {
      std::vector<std::string> args{"--data-dir", folder};
      args.insert(args.end(), keychain.begin(), keychain.end());
      args.insert(args.end(), more.begin(), more.end());
      return args;
    };
    const Outcome saved =
        invoke_tool(with({"save_local_entry", R"({"request":{"kind":"snippet","title":"addr","body":"1 Main St"}})"}),
                    "", scratch.path());
    ASSERT_EQ(saved.exit_code, 0) << folder;
    const Outcome listed = invoke_tool(with({"list_local_entries", R"({"kind":"snippet"})"}), "", scratch.path());
    EXPECT_EQ(listed.exit_code, 0) << folder;
    EXPECT_EQ(listed.lines, std::vector<std::string>{"[" + saved.lines.at(0) + "]"}) << folder;
  }
}

}  // namespace
}  // namespace quorvel
