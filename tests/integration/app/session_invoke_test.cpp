// The dictation session's commands through quorvel-invoke on a new data directory: the program's own
// start-up with the real session, no account signed in and no microphone chosen.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/uuid.hpp"
#include "src/long_tasks/record.hpp"
#include "src/long_tasks/rows.hpp"
#include "src/platform/credential_cache.hpp"
#include "src/platform/keychain.hpp"
#include "src/storage/local_store.hpp"
#include "tests/fakes/fake_service.hpp"
#include "tests/support/keychain_binding.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/store_fixture.hpp"
#include "tests/support/tool_run.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Feeds JSON command lines to the invoke tool in a process of its own and checks the JSON answers,
// one for each request and in the same order. The plain fixture sends a whole batch to a tool with
// an in-memory keychain. The derived fixture binds a Secret Service keychain in the test process
// too, so that rows written through `open()` can be listed by the tool and the tool's deletions
// read back here. The last test instead talks to a running tool line by line, kills it in
// mid-recording and starts a second one on the same data directory.
class SessionInvoke : public ::testing::Test {
 protected:
  // Starts one tool process for the whole batch and returns once it has exited, so a test may open
  // the store itself afterwards. `options` go after the default arguments; a test that passes a
  // second `--keychain` counts on the later one winning. A wrong exit code is recorded without
  // stopping the test, which is why callers assert the number of answers before they index them.
  std::vector<json::Value> run(const std::vector<std::string>& lines, const std::vector<std::string>& options = {}) {
    testing::ToolCall call{
        QUORVEL_INVOKE, {"--data-dir", (scratch.path() / "data").string(), "--keychain", "memory"}, {}, {}, {}};
    call.args.insert(call.args.end(), options.begin(), options.end());
    call.unset_env = {"DISPLAY"};
    call.input = testing::input_lines(lines);
    const testing::ToolRun ran = testing::run_tool(call, scratch.path());
    EXPECT_EQ(ran.exit_code, 0);
    return ran.answers();
  }

  // GoogleTest builds a new fixture for each test, so no data directory is shared between tests,
  // while several processes of one test see the same one.
  testing::TempDir scratch;
};

TEST_F(SessionInvoke, RecordingRecoveryAndOverlayCommandsAnswerWithCodesOnly) {
  const auto answers = run({
      testing::invoke_request("get_mac_snapshot"),
      testing::invoke_request("start_recording"),
      testing::invoke_request("start_recording_from_home"),
      testing::invoke_request("stop_recording", {{"expectedSession", 4}}),
      testing::invoke_request("stop_recording", {{"expectedSession", "four"}}),
      testing::invoke_request("list_long_recoveries"),
      testing::invoke_request("delete_long_recovery", {{"id", "missing"}}),
      testing::invoke_request("delete_long_recovery"),
      testing::invoke_request("get_dictation_settings"),
      testing::invoke_request("reset_overlay_placement"),
      testing::invoke_request("get_dictation_settings"),
      // Last: the cancel of a resting controller leaves a clean-up pending for a moment, and the
      // commands above answer "SESSION_BUSY" meanwhile.
      testing::invoke_request("cancel_recording"),
      testing::invoke_request("get_mac_snapshot"),
  });
  ASSERT_EQ(answers.size(), 13u);
  EXPECT_EQ(answers[0]["ok"]["stage"], "idle");
  EXPECT_EQ(answers[0]["ok"]["fallbackHotkey"], "\u5de6\u2325 + Space")
      << "the stored dictation binding, applied at start-up";
  EXPECT_EQ(answers[1], json::parse(R"({"error":"ACCOUNT_REQUIRED"})"));
  EXPECT_EQ(answers[2], json::parse(R"({"error":"ACCOUNT_REQUIRED"})"));
  EXPECT_EQ(answers[3], json::parse(R"({"ok":null})")) << "nothing records: no effect";
  // "four" is refused although 4 was accepted just before: the argument is decoded before the
  // command looks at whether anything records. Only the presence of an error is checked here, not
  // its wording.
  EXPECT_TRUE(answers[4].contains("error"));
  EXPECT_EQ(answers[5], json::parse(R"({"ok":[]})"));
  EXPECT_EQ(answers[6], json::parse(R"({"ok":null})")) << "deleting an id without a row succeeds";
  EXPECT_TRUE(answers[7].contains("error"));
  EXPECT_EQ(answers[9], json::parse(R"({"ok":null})"));
  // Compared with the revision read just before the reset, not with a fixed number: if answer 8
  // holds revision 3, answer 10 must hold 4.
  EXPECT_EQ(answers[10]["ok"]["revision"].get<std::uint64_t>(), answers[8]["ok"]["revision"].get<std::uint64_t>() + 1)
      << "a reset without placements still saves the document";
  EXPECT_EQ(answers[11], json::parse(R"({"ok":null})"));
  EXPECT_EQ(answers[12]["ok"]["errorCode"], nullptr) << "the cancel of a resting controller cleared the code";
  EXPECT_EQ(answers[12]["ok"]["stage"], "idle");
}

// No text session and no pending result exists in this new data directory, so the number 1 in
// these requests matches nothing.
TEST_F(SessionInvoke, TextAndPendingResultCommandsAnswerWithoutASignedInAccount) {
  const auto answers = run({
      testing::invoke_request("get_text_context"),
      testing::invoke_request("begin_text_capture"),
      testing::invoke_request("begin_text_from_record", {{"kind", "new"}, {"id", ""}}),
      testing::invoke_request("process_text", {{"session", 1}, {"instruction", "shorter"}}),
      testing::invoke_request("cancel_text_processing", {{"session", 1}}),
      testing::invoke_request("deliver_text_result", {{"session", 1}}),
      testing::invoke_request("insert_result", {{"text", "  "}}),
      testing::invoke_request("copy_pending_result", {{"version", 1}}),
      testing::invoke_request("restore_pending_result", {{"version", 1}}),
      testing::invoke_request("discard_pending_result", {{"version", 1}}),
  });
  ASSERT_EQ(answers.size(), 10u);
  EXPECT_EQ(answers[0], json::parse(R"({"ok":null})"));
  EXPECT_EQ(answers[1], json::parse(R"({"error":"Command begin_text_capture not found"})"))
      << "the selection's text session is the tray's, not the page's";
  EXPECT_EQ(answers[2], json::parse(R"({"error":"ACCOUNT_REQUIRED"})"));
  EXPECT_EQ(answers[3], json::parse(R"({"error":"ACCOUNT_REQUIRED"})"));
  // Cancelling an unknown session succeeds without effect, whereas delivering from the same
  // unknown session, next, is refused as stale.
  EXPECT_EQ(answers[4], json::parse(R"({"ok":null})"));
  EXPECT_EQ(answers[5], json::parse(R"({"error":"AI_REQUEST_STALE"})"));
  EXPECT_TRUE(answers[6].contains("error")) << "no bootstrap, or a blank text";
  EXPECT_EQ(answers[7], json::parse(R"({"error":"RESULT_STALE"})"));
  EXPECT_EQ(answers[8], json::parse(R"({"error":"RESULT_STALE"})"));
  EXPECT_EQ(answers[9], json::parse(R"({"error":"RESULT_STALE"})"));
}

// Runs inside the private Secret Service (the SecretService* filter), so that the journal written
// here opens again in the tool's own process.
class SecretServiceRecoveries : public SessionInvoke {
 protected:
  // The skip leaves SetUp before a keychain is bound. GoogleTest still calls TearDown after a
  // skip, so unbinding has to work with nothing bound.
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
    testing::bind_keychain(std::shared_ptr<platform::Keychain>(platform::make_secret_service_keychain()));
  }
  void TearDown() override { testing::bind_keychain(nullptr); }

  // Uses the layout the tool is given through `--data-dir`, so both processes work on the same
  // journal. Each call replaces `credentials` and destroys the cache handed to the previous store;
  // let that store go out of scope before calling again.
  storage::LocalStore open() {
    const auto data = scratch.path() / "data";
    credentials = std::make_unique<CredentialCache>();
    return storage::LocalStore::open(platform::AppDirs{data, data / "cache", data / "logs", data / "autostart"},
                                     *credentials);
  }

  // Held by the fixture because `open()` returns the store by value and the cache must outlive
  // that call.
  std::unique_ptr<CredentialCache> credentials;
};

TEST_F(SecretServiceRecoveries, FailedDictationsOfAnEarlierRunAreListedNewestFirstAndDeleted) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  long_tasks::Record older;
  older.id = uuid::hyphenated(uuid::random_v4());
  older.created_at = now - 60;
  older.phase = "failed";
  // Progress counts bytes of audio at 32 bytes a millisecond (16 kHz, 16-bit, mono), so 96,000 is
  // 3,000 ms, 64,000 is 2,000 ms and 48,000 is 1,500 ms. The three keep the order captured,
  // submitted, confirmed, and the one segment ends where the confirmed audio ends.
  older.captured = 96'000;
  older.submitted = 64'000;
  older.confirmed = 48'000;
  older.segments = {{0, 48'000, "qwen3-asr-flash-realtime", "w0 w1"}};
  older.raw = "w0 w1";
  long_tasks::Record newer = older;
  newer.id = uuid::hyphenated(uuid::random_v4());
  newer.created_at = now - 10;
  newer.raw = "w2";
  {
    // The inner block closes this store before the tool opens the same data directory. The older
    // row is written first, so a listing in the order of writing would fail the newest-first
    // check.
    const storage::LocalStore store = open();
    long_tasks::write_long_task(store, older, true);
    long_tasks::write_long_task(store, newer, true);
  }

  const std::vector<std::string> tool{"--keychain", "secret-service"};
  const auto answers = run({testing::invoke_request("list_long_recoveries"),
                            testing::invoke_request("delete_long_recovery", {{"id", newer.id}}),
                            testing::invoke_request("list_long_recoveries")},
                           tool);
  ASSERT_EQ(answers.size(), 3u);
  const json::Value& listed = answers[0].at("ok");
  ASSERT_EQ(listed.size(), 2u) << answers[0].dump();
  EXPECT_EQ(listed[0]["id"], newer.id);
  EXPECT_EQ(listed[1]["id"], older.id);
  EXPECT_EQ(listed[1]["phase"], "failed");
  EXPECT_EQ(listed[1]["raw"], "w0 w1");
  EXPECT_EQ(listed[1]["capturedMs"], 3000);
  EXPECT_EQ(listed[1]["submittedMs"], 2000);
  EXPECT_EQ(listed[1]["confirmedMs"], 1500);
  EXPECT_EQ(answers[1], json::parse(R"({"ok":null})"));
  const json::Value& left = answers[2].at("ok");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], older.id);
  const storage::LocalStore store = open();
  // Read from the journal itself after the tool has exited, which shows that the deletion was
  // stored and not just dropped from the tool's list.
  const auto rows = long_tasks::read_long_tasks(store);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, older.id);
}

// What the journal and the sweep make of a dictation killed while it records: its row keeps the
// progress of its last write (the phase, the audio captured so far) and is changed by no later start;
// no history entry exists, since that is written when a recording stops; the row is listed as a
// recovery whose recordingCheckpoint says it holds progress (no row names the temporary recording);
// and the temporary recording, no one's once its process is gone, survives the next start and is
// swept by that process's first recording.
TEST_F(SecretServiceRecoveries, AKillDuringARecordingLeavesItsRowAsARecoveryAndItsRecordingToTheSweep) {
  const auto data = scratch.path() / "data";
  const auto recordings = data / "cache" / "protected-audio";
  // Gives an empty list while the directory does not exist yet, so it can be polled before the
  // first recording has created it.
  const auto recording_files = [&] {
    std::vector<fs::path> found;
    if (fs::exists(recordings))
      for (const auto& entry : fs::directory_iterator(recordings)) found.push_back(entry.path());
    return found;
  };
  // Polls every 20 ms for up to 60 seconds. A timeout only returns false, so each caller wraps it
  // in an assertion.
  const auto eventually = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  };
  testing::PulseServer pulse(scratch.path() / "pulse");
  pulse.add_microphone("mic", "s16le", 48'000, 1, "Mic");
  ASSERT_EQ(pulse.pactl({"set-default-source", "mic"}), 0);
  fakes::FakeService service;
  // Each process signs in with a session of its own (a refresh token is spent when it is used).
  const auto call = [&] {
    std::vector<std::string> environment{"QUORVEL_INVOKE_SERVICE_ORIGIN=" + service.origin(),
                                         "QUORVEL_INVOKE_ACCOUNT_SESSION=" + service.create_account_session()};
    // Passes on only the sound server's own variables, so nothing else from that environment
    // reaches the tool.
    for (const auto& variable : pulse.environment())
      if (variable.starts_with("PULSE_")) environment.push_back(variable);
    return testing::ToolCall{QUORVEL_INVOKE_SERVICE,
                             {"--data-dir", data.string(), "--keychain", "secret-service"},
                             environment,
                             {"DISPLAY"},
                             {}};
  };
  // Sends one command and waits for its answer, leaving the process running, so that the test can
  // act between two commands.
  const auto ask = [](testing::LineTool& tool, std::string_view command) {
    tool.send(testing::invoke_request(command));
    return json::parse(tool.answer());
  };

  fs::path survivor;
  {
    testing::LineTool first(call());
    ASSERT_EQ(ask(first, "start_recording"), json::parse(R"({"ok":null})"));
    testing::Child speech = pulse.play(fs::path(QUORVEL_SPEECH) / "one_two_three.pcm");
    // A second of speech reached the temporary recording (41 bytes of framing a chunk).
    ASSERT_TRUE(eventually([&] {
      // A chunk is 3,200 bytes of audio, or 100 ms, plus 41 of framing, hence 3,241. More than ten
      // of them, 32,410 bytes, means over a second has been written.
      const auto files = recording_files();
      return files.size() == 1 && fs::file_size(files[0]) > 10 * 3'241;
    }));
    // Noted before the kill, since the path is needed later to tell this file from the next
    // process's own. SIGKILL cannot be caught, so the first process gets no chance to remove it.
    survivor = recording_files()[0];
    ::kill(first.pid(), SIGKILL);
  }

  testing::LineTool next(call());
  const json::Value recoveries = ask(next, "list_long_recoveries");
  ASSERT_EQ(recoveries.at("ok").size(), 1u) << recoveries.dump();
  const json::Value& row = recoveries["ok"][0];
  // Either phase is right, depending on how far recognition had got when the row was last written.
  EXPECT_TRUE(row["phase"] == "capturing" || row["phase"] == "asrInFlight") << row.dump();
  EXPECT_EQ(row["recordingCheckpoint"], true) << "the row holds progress: " << row.dump();
  EXPECT_GT(row["capturedMs"].get<std::int64_t>(), 0);
  EXPECT_TRUE(row["historyId"].is_null());
  EXPECT_TRUE(row["finalText"].is_null());
  EXPECT_EQ(ask(next, "list_history"), json::parse(R"({"ok":[]})")) << "no history entry was begun";
  // Has to be checked before the next `start_recording`, which is what removes the file.
  EXPECT_TRUE(fs::exists(survivor)) << "the start sweeps nothing";

  ASSERT_EQ(ask(next, "start_recording"), json::parse(R"({"ok":null})"));
  // Polled, because the answer to `start_recording` does not promise that the sweep is already
  // done.
  EXPECT_TRUE(eventually([&] { return !fs::exists(survivor); })) << "its first recording swept the survivor";
  EXPECT_TRUE(eventually([&] { return recording_files().size() == 1; })) << "and records into a file of its own";
  EXPECT_EQ(ask(next, "cancel_recording"), json::parse(R"({"ok":null})"));
  const json::Value after = ask(next, "list_long_recoveries");
  ASSERT_EQ(after.at("ok").size(), 1u) << "a cancelled recording leaves no row";
  // Compares the whole row with the one listed before the second recording, so a change to any
  // listed field fails.
  EXPECT_EQ(after["ok"][0], row) << "and the earlier row is as the kill left it";
}

}  // namespace
}  // namespace quorvel
