// File transcription through quorvel-invoke: the program's own start-up with its file worker, a
// user signed in at the fake service, audio files on disk and the fake's recognition stream, which
// recognises each second of coded samples as one word. One request line at a time, as the page
// sends them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/json.hpp"
#include "base/wav.hpp"
#include "src/file_transcription/file_tasks.hpp"
#include "src/file_transcription/segment.hpp"
#include "tests/fakes/fake_service.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tool_run.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// `count` words of one second each, coded as the fake service decodes them, in a WAV file.
void write_words(const fs::path& path, std::uint32_t count) {
  std::vector<std::uint8_t> pcm;
  for (std::uint32_t word = 0; word < count; ++word) {
    const auto chunk = fakes::word_chunk(word);
    for (int tenth = 0; tenth < 10; ++tenth) pcm.insert(pcm.end(), chunk.begin(), chunk.end());
  }
  const auto wav = wav::encode(pcm);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(wav.data()), wav.size());
}

std::string words(std::uint32_t count) {
  std::vector<std::uint32_t> all;
  for (std::uint32_t w = 0; w < count; ++w) all.push_back(w);
  return fakes::words_text(all);
}

class FileTranscriptionInvoke : public ::testing::Test {
 protected:
  FileTranscriptionInvoke()
      : tool({QUORVEL_INVOKE_SERVICE,
              {"--data-dir", data().string(), "--keychain", "memory"},
              {"QUORVEL_INVOKE_SERVICE_ORIGIN=" + service.origin(),
               "QUORVEL_INVOKE_ACCOUNT_SESSION=" + service.create_account_session()},
              {"DISPLAY", "WAYLAND_DISPLAY"},
              {}},
             scratch.path() / "stderr.txt") {}

  fs::path data() const { return scratch.path() / "data"; }
  // What the tool logged, for the failure messages.
  std::string tool_log() const {
    std::ifstream in(scratch.path() / "stderr.txt");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  json::Value ask(std::string_view command, const json::Ordered& args = json::Ordered::object()) {
    return json::parse(tool.ask(command, args));
  }
  json::Value tasks() { return ask("list_file_transcriptions")["ok"]; }
  // Polls the task list until `done` holds for it (generously: decoding and two streams).
  json::Value wait_tasks(const std::function<bool(const json::Value&)>& done) {
    json::Value list;
    for (int i = 0; i < 12000; ++i) {
      list = tasks();
      if (done(list)) return list;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "not reached: " << list.dump();
    return list;
  }
  std::size_t task_folders() {
    const fs::path root = data() / file_transcription::kTasksFolder;
    if (!fs::exists(root)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(root), fs::directory_iterator()));
  }

  testing::TempDir scratch;
  fakes::FakeService service;
  testing::LineTool tool;
};

TEST_F(FileTranscriptionInvoke, ATwoSegmentWavIsTranscribedIntoHistoryAndTranscribedAgain) {
  const fs::path wav = scratch.path() / "Meeting.WAV";
  write_words(wav, 70);

  ASSERT_EQ(ask("submit_file_transcriptions", {{"paths", {wav.string()}}}), json::parse(R"({"ok":null})"));
  json::Value list = tasks();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["status"], "awaitingConsent") << "the managed route needs the user's consent";
  EXPECT_EQ(list[0]["fileName"], "Meeting.WAV");
  const std::string id = list[0]["id"];

  ASSERT_EQ(ask("confirm_file_transcription_consent", {{"id", id}}), json::parse(R"({"ok":null})"));
  // Done once the worker let the task go: its history record is written by then.
  list = wait_tasks([](const json::Value& l) { return l[0]["status"] == "completed" && l[0]["busy"] == false; });
  EXPECT_EQ(list[0]["result"], words(70));
  EXPECT_EQ(list[0]["totalSegments"], 2);
  EXPECT_EQ(list[0]["completedSegments"], 2);
  EXPECT_EQ(list[0]["durationMs"], 70'000);
  EXPECT_EQ(list[0]["billingOwner"], "managed");
  file_transcription::FileTask named;
  named.id = id;
  const std::string record_id = file_transcription::history_id(named);
  EXPECT_EQ(list[0]["eventId"], record_id) << tool_log();
  EXPECT_EQ(service.streams().size(), 2u) << "one stream per segment";

  const fs::path audio = data() / "history-audio" / (record_id + ".wav");
  struct stat info {};
  ASSERT_EQ(::stat(audio.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(fs::file_size(audio), fs::file_size(wav));
  json::Value record;
  const json::Value history = ask("list_history");
  for (const auto& r : history["ok"])
    if (r["id"] == record_id) record = r;
  ASSERT_FALSE(record.is_null());
  EXPECT_EQ(record["finalText"], words(70));
  EXPECT_EQ(record["operation"], "audio_import");
  EXPECT_EQ(record["audioPath"], audio.string());

  // The second submission starts at once: the consent is stored.
  const std::size_t folders = task_folders();
  EXPECT_EQ(ask("submit_file_transcriptions", {{"paths", std::vector<std::string>(16, wav.string())}}),
            json::parse(R"({"error":"FILE_BATCH_LIMIT"})"));
  EXPECT_EQ(ask("submit_file_transcriptions", {{"paths", {wav.string(), (scratch.path() / "gone.wav").string()}}}),
            json::parse(R"({"error":"FILE_UNREADABLE"})"));
  EXPECT_EQ(task_folders(), folders) << "a refused submission makes nothing";
  EXPECT_EQ(tasks().size(), 1u);

  // The record's recording through the queue again: its text replaced, the record kept.
  const json::Value started = ask("run_history_action", {{"id", record_id}, {"operation", "retranscribe"}});
  ASSERT_TRUE(started["ok"].is_number_unsigned()) << started.dump();
  list = wait_tasks(
      [](const json::Value& l) { return l.size() == 2 && l[0]["status"] == "completed" && l[0]["busy"] == false; });
  EXPECT_EQ(list[0]["fileName"], "历史录音");
  EXPECT_EQ(list[0]["eventId"], record_id);
  const json::Value again = ask("list_history");
  for (const auto& r : again["ok"])
    if (r["id"] == record_id) record = r;
  EXPECT_EQ(record["processingPath"], "DIRECT");
  EXPECT_EQ(record["finalText"], words(70));
  EXPECT_EQ(service.streams().size(), 4u);
}

}  // namespace
}  // namespace quorvel
