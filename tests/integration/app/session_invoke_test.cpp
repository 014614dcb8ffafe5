// The dictation session's commands through quorvel-invoke on a new data directory: the program's own
// start-up with the real session, no account signed in and no microphone chosen.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "tests/support/store_fixture.hpp"
#include "tests/support/tool_run.hpp"

namespace quorvel {
namespace {

std::string request(std::string_view command, const json::Ordered& args = json::Ordered::object()) {
  return testing::invoke_request(command, args);
}

class SessionInvoke : public ::testing::Test {
 protected:
  std::vector<json::Value> run(const std::vector<std::string>& lines) {
    testing::ToolCall call{QUORVEL_INVOKE, {"--data-dir", (scratch.path() / "data").string()}, {}, {}, {}};
    call.unset_env = {"DISPLAY"};
    call.input = testing::input_lines(lines);
    const testing::ToolRun ran = testing::run_tool(call, scratch.path());
    EXPECT_EQ(ran.exit_code, 0);
    return ran.answers();
  }

  testing::TempDir scratch;
};

TEST_F(SessionInvoke, RecordingRecoveryAndOverlayCommandsAnswerWithCodesOnly) {
  const auto answers = run({
      request("get_mac_snapshot"),
      request("start_recording"),
      request("start_recording_from_home"),
      request("stop_recording", {{"expectedSession", 4}}),
      request("stop_recording", {{"expectedSession", "four"}}),
      request("list_long_recoveries"),
      request("delete_long_recovery", {{"id", "missing"}}),
      request("delete_long_recovery"),
      request("get_dictation_settings"),
      request("reset_overlay_placement"),
      request("get_dictation_settings"),
      // Last: the cancel of a resting controller leaves a clean-up pending for a moment, and the
      // commands above answer "SESSION_BUSY" meanwhile.
      request("cancel_recording"),
      request("get_mac_snapshot"),
  });
  ASSERT_EQ(answers.size(), 13u);
  EXPECT_EQ(answers[0]["ok"]["stage"], "idle");
  EXPECT_EQ(answers[0]["ok"]["fallbackHotkey"], "\u5de6\u2325 + Space") << "the stored dictation binding, applied at start-up";
  EXPECT_EQ(answers[1], json::parse(R"({"error":"ACCOUNT_REQUIRED"})"));
  EXPECT_EQ(answers[2], json::parse(R"({"error":"ACCOUNT_REQUIRED"})"));
  EXPECT_EQ(answers[3], json::parse(R"({"ok":null})")) << "nothing records: no effect";
  EXPECT_TRUE(answers[4].contains("error"));
  EXPECT_EQ(answers[5], json::parse(R"({"ok":[]})"));
  EXPECT_EQ(answers[6], json::parse(R"({"ok":null})")) << "deleting an id without a row succeeds";
  EXPECT_TRUE(answers[7].contains("error"));
  EXPECT_EQ(answers[9], json::parse(R"({"ok":null})"));
  EXPECT_EQ(answers[10]["ok"]["revision"].get<std::uint64_t>(), answers[8]["ok"]["revision"].get<std::uint64_t>() + 1)
      << "a reset without placements still saves the document";
  EXPECT_EQ(answers[11], json::parse(R"({"ok":null})"));
  EXPECT_EQ(answers[12]["ok"]["errorCode"], nullptr) << "the cancel of a resting controller cleared the code";
  EXPECT_EQ(answers[12]["ok"]["stage"], "idle");
}

TEST_F(SessionInvoke, TextAndPendingResultCommandsAnswerWithoutASignedInAccount) {
  const auto answers = run({
      request("get_text_context"),
      request("begin_text_capture"),
      request("begin_text_from_record", {{"kind", "new"}, {"id", ""}}),
      request("process_text", {{"session", 1}, {"instruction", "shorter"}}),
      request("cancel_text_processing", {{"session", 1}}),
      request("deliver_text_result", {{"session", 1}}),
      request("insert_result", {{"text", "  "}}),
      request("copy_pending_result", {{"version", 1}}),
      request("restore_pending_result", {{"version", 1}}),
      request("discard_pending_result", {{"version", 1}}),
  });
  ASSERT_EQ(answers.size(), 10u);
  EXPECT_EQ(answers[0], json::parse(R"({"ok":null})"));
  EXPECT_EQ(answers[1], json::parse(R"({"error":"ACCOUNT_REQUIRED"})"));
  EXPECT_EQ(answers[2], json::parse(R"({"error":"ACCOUNT_REQUIRED"})"));
  EXPECT_EQ(answers[3], json::parse(R"({"error":"ACCOUNT_REQUIRED"})"));
  EXPECT_EQ(answers[4], json::parse(R"({"ok":null})"));
  EXPECT_EQ(answers[5], json::parse(R"({"error":"AI_REQUEST_STALE"})"));
  EXPECT_TRUE(answers[6].contains("error")) << "no bootstrap, or a blank text";
  EXPECT_EQ(answers[7], json::parse(R"({"error":"RESULT_STALE"})"));
  EXPECT_EQ(answers[8], json::parse(R"({"error":"RESULT_STALE"})"));
  EXPECT_EQ(answers[9], json::parse(R"({"error":"RESULT_STALE"})"));
}

}  // namespace
}  // namespace quorvel
