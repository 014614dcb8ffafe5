// The history commands through quorvel-invoke on a real data directory: the program's own start-up
// (store, history repair, file-task queue) and its command registry, one request per line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/uuid.hpp"
#include "base/wav.hpp"
#include "src/file_transcription/task_rows.hpp"
#include "src/history/record.hpp"
#include "src/history/recordings.hpp"
#include "src/history/storage.hpp"
#include "src/long_tasks/record.hpp"
#include "src/long_tasks/rows.hpp"
#include "src/platform/credential_cache.hpp"
#include "src/platform/keychain.hpp"
#include "tests/support/file_task_fixture.hpp"
#include "tests/support/keychain_binding.hpp"
#include "tests/support/store_fixture.hpp"
#include "tests/support/tool_run.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

class HistoryInvoke : public ::testing::Test {
 protected:
  HistoryInvoke() {
    fs::create_directories(bin());
    // The desktop's opener as the program finds it on PATH: this one records what it was asked.
    std::ofstream(bin() / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> "
                                      << testing::shell_quoted((scratch.path() / "opened").string()) << "\n";
    // Without the execute bit the shell script could not be started as a program.
    fs::permissions(bin() / "xdg-open", fs::perms::owner_all);
  }

  fs::path bin() const { return scratch.path() / "bin"; }
  fs::path data() const { return scratch.path() / "data"; }

  // The answer lines of one run of the tool on `lines`.
  std::vector<json::Value> run(const std::vector<std::string>& lines, const std::vector<std::string>& options = {}) {
    // The memory keychain lives and dies with the tool's process, so tests that use it do all
    // their work in a single run.
    testing::ToolCall call{QUORVEL_INVOKE, {"--data-dir", data().string(), "--keychain", "memory"}, {}, {}, {}};
    // Options go after the defaults, so a second "--keychain" takes the place of "memory"; the
    // Secret Service tests depend on the later one winning.
    call.args.insert(call.args.end(), options.begin(), options.end());
    // The scratch bin comes first so that its xdg-open is found before a real one; the rest of
    // PATH stays for the programs the script itself needs.
    call.set_env = {"PATH=" + bin().string() + ":" + std::getenv("PATH")};
    call.input = testing::input_lines(lines);
    const testing::ToolRun ran = testing::run_tool(call, scratch.path());
    EXPECT_EQ(ran.exit_code, 0);
    return ran.answers();
  }

  static std::string request(std::string_view command, const json::Ordered& args = json::Ordered::object()) {
    return testing::invoke_request(command, args);
  }

  testing::TempDir scratch;
};

// The requests share one process and build on each other: the switch is turned off, read back, and
// turned on again. Nothing has created the data directory beforehand, so the start-up has to make
// it.
TEST_F(HistoryInvoke, SwitchesListsDeletesAndOpensOnANewDataDirectory) {
  // Well formed but never stored, so deleting it tests an absent record and not a malformed id.
  const std::string id = uuid::hyphenated(uuid::random_v4());
  const auto answers = run({
      request("get_history_enabled"),
      request("list_history"),
      request("set_history_enabled", {{"enabled", false}}),
      request("get_history_enabled"),
      request("set_history_enabled", {{"enabled", true}}),
      request("delete_history", {{"id", "abc"}}),
      request("delete_history", {{"id", id}}),
      request("delete_history", {{"id", 7}}),
      request("open_recordings_directory"),
  });
  // Nine requests give nine answers in the same order; the indexes below rely on it.
  ASSERT_EQ(answers.size(), 9u);
  // History is on in a new data directory.
  EXPECT_EQ(answers[0], json::parse(R"({"ok":true})"));
  EXPECT_EQ(answers[1], json::parse(R"({"ok":[]})"));
  EXPECT_EQ(answers[2], json::parse(R"({"ok":null})"));
  EXPECT_EQ(answers[3], json::parse(R"({"ok":false})"));
  EXPECT_EQ(answers[4], json::parse(R"({"ok":null})"));
  // A string that is no id gets a code, whereas an argument of the wrong type, two answers further
  // on, gets a sentence naming the argument and the command.
  EXPECT_EQ(answers[5], json::parse(R"({"error":"LOCAL_ENTRY_ID_INVALID"})"));
  // Deleting a record that does not exist succeeds, so a repeated delete is harmless to the
  // caller.
  EXPECT_EQ(answers[6], json::parse(R"({"ok":null})"));
  EXPECT_EQ(
      answers[7],
      json::parse(
          R"({"error":"invalid args `id` for command `delete_history`: invalid type: integer, expected a string"})"));
  EXPECT_EQ(answers[8], json::parse(R"({"ok":null})"));

  std::ifstream opened(scratch.path() / "opened");
  std::string shown;
  std::getline(opened, shown);
  EXPECT_EQ(shown, (data() / "history-audio").string());
  struct stat info {};
  // The directory has to exist by the time it is opened, although no recording was ever made, and
  // be accessible to its owner alone.
  ASSERT_EQ(::stat((data() / "history-audio").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(HistoryInvoke, AnOpenerThatFailsAnswersItsCode) {
  // Truncating the existing file keeps its permissions, so the new script is still executable. Its
  // exit status 4 is what the tool has to notice.
  std::ofstream(bin() / "xdg-open", std::ios::trunc) << "#!/bin/sh\nexit 4\n";
  const auto answers = run({request("open_recordings_directory")});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], json::parse(R"({"error":"RECORDINGS_DIRECTORY_OPEN_FAILED"})"));
}

// Runs inside the private Secret Service of with_secret_service.sh (the SecretService* filter), so
// that the data written here opens again in the tool's own process.
class SecretServiceHistory : public HistoryInvoke {
 protected:
  // The keychain is bound to the session's Secret Service because the tool is a separate process:
  // a key held in this process's memory could not open there what is written here.
  void SetUp() override {
    // A skip here leaves out the test body, but TearDown still runs.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
    quorvel::testing::bind_keychain(std::shared_ptr<platform::Keychain>(platform::make_secret_service_keychain()));
  }
  // Unbinds the keychain so that later tests in this process do not go on using the session's
  // service.
  void TearDown() override { quorvel::testing::bind_keychain(nullptr); }

  // Has to name the same data directory as the tool's "--data-dir", or the two would work on
  // different stores.
  platform::AppDirs dirs() const { return {data(), data() / "cache", data() / "logs", data() / "autostart"}; }
  // The credential cache is a member so that it is still there while the returned store is in use.
  // Another call replaces it, so the tests let an earlier store go out of scope first.
  storage::LocalStore open() {
    credentials = std::make_unique<CredentialCache>();
    return storage::LocalStore::open(dirs(), *credentials);
  }
  // A record as it stands in the middle of a recording: status "processing" and no audio path. The
  // asset name is derived from the record's id and a fresh attempt id, so no two records share a
  // file. The creation time also goes into the text and decides the place in the list.
  static history::HistoryRecord recorded(std::string_view phase, std::string_view asset, std::uint64_t duration_ms,
                                         std::int64_t created_at) {
    history::HistoryRecord record;
    record.id = uuid::hyphenated(uuid::random_v4());
    record.created_at = created_at;
    record.final_text = "text " + std::to_string(created_at);
    record.status = "processing";
    const std::string attempt = uuid::hyphenated(uuid::random_v4());
    record.recording = history::RecordingLifecycle{"3",
                                                   attempt,
                                                   0,
                                                   std::string(phase),
                                                   std::string(asset),
                                                   history::asset_name(record.id, attempt),
                                                   duration_ms,
                                                   std::nullopt,
                                                   std::nullopt};
    return record;
  }
  // The header announces data_bytes while actual_bytes follow it. Different values make a file
  // whose writing was cut short: 3200 announced and 1000 present.
  static void write_wav(const fs::path& path, std::uint32_t data_bytes, std::uint32_t actual_bytes) {
    std::ofstream out(path, std::ios::binary);
    const auto header = wav::header(data_bytes);
    out.write(reinterpret_cast<const char*>(header.data()), header.size());
    out << std::string(actual_bytes, '\x01');
  }

  std::unique_ptr<CredentialCache> credentials;
};

// Creation times 30, 20 and 10 put the records in the list as cut, renamed, done, newest first.
// The first list shows the start-up's repairs, and the delete then has to reach the task, its
// directory and the journal made from the third record.
TEST_F(SecretServiceHistory, TheNextStartRepairsInterruptedRecordingsAndDeleteTakesWhatWasMadeFromARecord) {
  history::HistoryRecord cut = recorded("asr", "pending", 100, 30);       // killed while writing
  history::HistoryRecord renamed = recorded("text", "pending", 100, 20);  // killed after the rename
  history::HistoryRecord done = recorded("completed", "ready", 100, 10);
  const std::string task = uuid::hyphenated(uuid::random_v4());
  std::string linked_journal;
  {
    // The block closes this store before the tool opens the same directory in its own process.
    const storage::LocalStore store = open();
    const fs::path root = store.history_audio_dir();
    // The three files match the three states: a partial one still under its ".pending" name, a
    // whole one already renamed while its record says "pending", and a whole one whose record
    // agrees.
    write_wav(root / (cut.recording->asset_name + ".pending"), 3200, 1000);
    write_wav(root / renamed.recording->asset_name, 3200, 3200);
    write_wav(root / done.recording->asset_name, 3200, 3200);
    done.audio_path = (root / done.recording->asset_name).string();
    done.status = "completed";
    {
      // The lock ends with this inner block, before the task and journal writers below are handed
      // the store itself.
      const auto locked = store.lock();
      for (const auto* r : {&cut, &renamed, &done}) ASSERT_TRUE(history::write_history_record(locked, *r));
    }
    file_transcription::FileTask linked =
        file_transcription::testing::submitted_task(file_transcription::TaskStatus::Completed, task);
    // This copy of the record is what ties the task to it; deleting the record has to find the
    // task through it.
    linked.history_base = done;
    file_transcription::save_tasks(store, std::vector{linked}, false);
    // A file inside the task's directory, so that the delete has to remove a directory that is not
    // empty.
    fs::create_directories(data() / "file-transcription" / task);
    std::ofstream(data() / "file-transcription" / task / "source.wav") << "a";
    long_tasks::Record journal;
    journal.id = uuid::hyphenated(uuid::random_v4());
    // Links the journal to the record in the same way as the task above.
    journal.history_id = done.id;
    journal.created_at =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    journal.captured = 6400;
    long_tasks::write_long_task(store, journal, true);
    linked_journal = journal.id;
  }

  const std::vector<std::string> tool{"--keychain", "secret-service"};
  const auto answers =
      run({request("list_history"), request("delete_history", {{"id", done.id}}), request("list_history")}, tool);
  ASSERT_EQ(answers.size(), 3u);
  const json::Value& listed = answers[0].at("ok");
  ASSERT_EQ(listed.size(), 3u);
  // Its audio cannot be recovered, so the record is kept with its text but marked interrupted,
  // with no audio path and an audio error.
  const json::Value& cut_now = listed[0];
  EXPECT_EQ(cut_now["id"], cut.id);
  EXPECT_EQ(cut_now["status"], "interrupted");
  EXPECT_EQ(cut_now["errorSummary"], "HISTORY_TASK_INTERRUPTED");
  EXPECT_EQ(cut_now["audioPath"], nullptr);
  EXPECT_EQ(cut_now["recording"]["phase"], "interrupted");
  EXPECT_EQ(cut_now["recording"]["assetState"], "unavailable");
  EXPECT_EQ(cut_now["recording"]["audioError"], "LOCAL_HISTORY_AUDIO_SAVE_FAILED");
  // The whole file under its final name is enough to finish the record: the asset becomes ready
  // and the path, never set by the test, is filled in.
  const json::Value& renamed_now = listed[1];
  EXPECT_EQ(renamed_now["recording"]["assetState"], "ready");
  EXPECT_EQ(renamed_now["audioPath"], (data() / "history-audio" / renamed.recording->asset_name).string());
  EXPECT_EQ(listed[2]["audioPath"], *done.audio_path);
  // Removed by the start-up's repair; the delete request named another record.
  EXPECT_FALSE(fs::exists(data() / "history-audio" / (cut.recording->asset_name + ".pending")));

  EXPECT_EQ(answers[1], json::parse(R"({"ok":null})"));
  // Three records less the deleted one.
  EXPECT_EQ(answers[2].at("ok").size(), 2u);
  EXPECT_FALSE(fs::exists(*done.audio_path));
  EXPECT_FALSE(fs::exists(data() / "file-transcription" / task));
  // Opened again after the tool has exited, to read what it left on disk.
  const storage::LocalStore store = open();
  EXPECT_TRUE(file_transcription::read_file_tasks(store).empty());
  // Checks for the linked journal alone, so a journal with another id would not fail the test.
  for (const auto& journal : long_tasks::read_long_tasks(store)) EXPECT_NE(journal.id, linked_journal);
}

// The list answers each stored record as the JSON text it was stored as: every optional member,
// the omissible ones present or left out, in the writer's key order.
TEST_F(SecretServiceHistory, ListedRecordsRoundTripWithTheirOptionalMembersByteForByte) {
  // Sets the optional members, so that one which is lost or written in another order shows up in
  // the comparison. Time 40 against the other record's 30 puts this one first in the list.
  history::HistoryRecord full = recorded("completed", "ready", 100, 40);
  full.status = "completed";
  // Quotes, a line break, angle brackets, an ampersand and Chinese text are where two JSON writers
  // could differ in escaping.
  full.recognition_text = "raw \"quoted\"\n<b>";
  full.final_text = "最终文本 & more";
  full.recognition_language = murmelin_core::DictationLanguage::ZhCn;
  full.output_language = murmelin_core::OutputLanguage::EnUs;
  full.asr_model = "managed-default";
  full.cleanup_level = murmelin_core::CleanupLevel::Medium;
  full.style = murmelin_core::StyleSelection{murmelin_core::StyleCategory::Email, murmelin_core::StyleVariant::Formal};
  full.processing_path = murmelin_core::ProcessingPath::Llm;
  full.processing_model = "text-1";
  full.policy_version = "MOBILE_DICTATION_V1";
  full.guard_verdict = murmelin_core::GuardVerdict::Rejected;
  full.fallback_reason = murmelin_core::FallbackReason::OutputExpansion;
  full.processing_failure = "AI_TIMEOUT";
  full.asr_fallback_reason = "ASR_STREAM_FAILED";
  full.operation = "audio_import";
  full.instruction = "shorter";
  full.error_summary = "E";
  full.preview = "p";
  full.recording->delivery = "confirmed";
  full.recording->audio_error = "HISTORY_SAVING_DISABLED";
  full.last_attempt = history::HistoryAttempt{"optimize", "AI_REQUEST_FAILED"};
  full.target_application = styles::AppIdentity{"com.example.mail", std::string("/usr/share/mail"), "Mail"};
  // Reads full.style, which therefore has to be set before this line.
  full.style_resolution = styles::StyleResolution{styles::StyleLanguage::English, *full.style, *full.style};
  // The two sources meet at 16000 and differ in their last member, absent in one and "p-1" in the
  // other, which covers both forms.
  full.audio_import_sources = {
      history::FileSource{0, 16000, "m1", "m2", "ws", "zh-CN", "managed", "account", std::nullopt},
      history::FileSource{16000, 32000, "m1", "m1", "http", "zh-CN", "custom", "user", "p-1"}};
  // An AI request: no lifecycle, attempt, application, resolution or sources, so those keys are left out.
  history::HistoryRecord assist = history::HistoryRecord::assist("source", "result", "EDIT", "make it short", false);
  assist.created_at = 30;
  {
    const storage::LocalStore store = open();
    const fs::path wav = store.history_audio_dir() / full.recording->asset_name;
    // The record says its asset is ready, so a whole file has to be in place; otherwise the
    // start-up's repair could change the record and the bytes would no longer match.
    write_wav(wav, 3200, 3200);
    full.audio_path = wav.string();
    const auto locked = store.lock();
    ASSERT_TRUE(history::write_history_record(locked, full));
    ASSERT_TRUE(history::write_history_record(locked, assist));
  }
  // Built as text from the writer's own output, newest record first, so nothing is parsed and
  // written again on the way.
  const std::string expected = R"({"ok":[)" + history::to_text(full) + "," + history::to_text(assist) + "]}";
  // Both sides of the comparison depend on to_text, so these two checks first make sure that it
  // writes an optional member that is set and leaves out one that is not.
  ASSERT_NE(expected.find(R"("lastAttempt":{"operation":"optimize")"), std::string::npos);
  ASSERT_EQ(history::to_text(assist).find("\"recording\""), std::string::npos);

  // Calls the tool directly instead of through run(), which returns parsed answers and would lose
  // the exact bytes.
  testing::ToolCall call{QUORVEL_INVOKE, {"--data-dir", data().string(), "--keychain", "secret-service"}, {}, {}, {}};
  call.input = testing::input_lines({request("list_history")});
  const testing::ToolRun ran = testing::run_tool(call, scratch.path());
  ASSERT_EQ(ran.exit_code, 0);
  ASSERT_EQ(ran.lines.size(), 1u);
  EXPECT_EQ(ran.lines[0], expected);
  // Covers what the byte comparison cannot: a member the writer left out would be missing from
  // both texts, but here the record read back would differ.
  EXPECT_EQ(history::from_text(history::to_text(full)), full);
}

// Bad arguments and a stored row that is not its record answer their codes; nothing is lost by them.
TEST_F(SecretServiceHistory, InvalidInputAnswersItsCodesAndLosesNothing) {
  // One record stays consistent throughout; the other is given a mismatched row below, so the
  // final list can show that the first survived.
  const history::HistoryRecord kept = history::HistoryRecord::assist("kept", "kept", "ANSWER", std::nullopt, false);
  history::HistoryRecord moved = history::HistoryRecord::assist("moved", "moved", "ANSWER", std::nullopt, false);
  {
    const storage::LocalStore store = open();
    const auto locked = store.lock();
    ASSERT_TRUE(history::write_history_record(locked, kept));
    ASSERT_TRUE(history::write_history_record(locked, moved));
    // The row's time no longer matches its record's creation time.
    locked.db()
        .prepare("UPDATE local_entries SET created_at_unix=created_at_unix+1 WHERE id=?1")
        .bind(1, moved.id)
        .run();
  }
  // Request and answer are whole lines as the tool reads and writes them, so the wording of the
  // errors is compared exactly.
  struct Case {
    std::string request;
    std::string answer;
  };
  // Order matters. The id with an extra "x" must be refused and not cut down to the stored one,
  // which would delete the kept record. Reading the switch after the two bad settings shows that
  // it is still on. The list comes last, while the mismatched row is present, and fails as a whole
  // instead of skipping that row.
  const std::vector<Case> cases = {
      {request("delete_history"),
       R"({"error":"invalid args `id` for command `delete_history`: command delete_history missing required key id"})"},
      {request("delete_history", {{"id", 7}}),
       R"({"error":"invalid args `id` for command `delete_history`: invalid type: integer, expected a string"})"},
      {request("delete_history", {{"id", "abc"}}), R"({"error":"LOCAL_ENTRY_ID_INVALID"})"},
      {request("delete_history", {{"id", kept.id + "x"}}), R"({"error":"LOCAL_ENTRY_ID_INVALID"})"},
      {request("set_history_enabled", {{"enabled", "no"}}),
       R"({"error":"invalid args `enabled` for command `set_history_enabled`: invalid type: string, expected a boolean"})"},
      {request("set_history_enabled"),
       R"({"error":"invalid args `enabled` for command `set_history_enabled`: command set_history_enabled missing required key enabled"})"},
      {request("get_history_enabled"), R"({"ok":true})"},
      {request("list_history"), R"({"error":"LOCAL_HISTORY_INVALID"})"},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) lines.push_back(c.request);
  // These two follow the table: the delete removes the row that made the list fail, and the second
  // list shows that the failure went with it.
  lines.push_back(request("delete_history", {{"id", moved.id}}));
  lines.push_back(request("list_history"));
  testing::ToolCall call{QUORVEL_INVOKE, {"--data-dir", data().string(), "--keychain", "secret-service"}, {}, {}, {}};
  call.input = testing::input_lines(lines);
  const testing::ToolRun ran = testing::run_tool(call, scratch.path());
  ASSERT_EQ(ran.exit_code, 0);
  // Eight cases and the two requests after them, ten lines in all.
  ASSERT_EQ(ran.lines.size(), cases.size() + 2);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(ran.lines[i], cases[i].answer) << cases[i].request;
  EXPECT_EQ(ran.lines[cases.size()], R"({"ok":null})") << "the inconsistent row can still be deleted";
  // The kept record comes back as the text it was stored as, so none of the refused requests
  // touched it.
  EXPECT_EQ(ran.lines[cases.size() + 1], R"({"ok":[)" + history::to_text(kept) + "]}");
}

}  // namespace
}  // namespace quorvel
