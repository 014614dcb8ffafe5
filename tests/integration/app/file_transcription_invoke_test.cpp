// File transcription through quorvel-invoke: the program's own start-up with its file worker, a
// user signed in at the fake service, audio files on disk and the fake's recognition stream, which
// recognises each second of coded samples as one word. One request line at a time, as the page
// sends them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/json.hpp"
#include "base/wav.hpp"
#include "src/file_transcription/file_tasks.hpp"
#include "src/file_transcription/planning.hpp"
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

// The samples of 16-bit little-endian PCM.
std::vector<std::int16_t> samples_of(std::string_view bytes) {
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    out.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                            (static_cast<std::uint8_t>(bytes[i + 1]) << 8)));
  return out;
}

std::vector<std::int16_t> pcm_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return samples_of(std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
}

// The normalised correlation of `heard` with the reference from sample `at` on, over their common
// length: near 1 only when the same sound arrives at the same place.
double correlation_at(const std::vector<std::int16_t>& heard, const std::vector<std::int16_t>& reference,
                      std::size_t at) {
  double both = 0, heard_energy = 0, reference_energy = 0;
  for (std::size_t i = 0; i < heard.size() && at + i < reference.size(); ++i) {
    const double h = heard[i], r = reference[at + i];
    both += h * r;
    heard_energy += h * h;
    reference_energy += r * r;
  }
  return heard_energy > 0 && reference_energy > 0 ? both / std::sqrt(heard_energy * reference_energy) : 0;
}

// A recognition stream that answers `text` as its settled final, whatever audio it heard.
std::vector<fakes::StreamStep> answering(std::string_view text) {
  using fakes::StreamStep;
  return {
      StreamStep::send(
          R"({"type":"started","long_live_segment_supported":true,"resolved_model":"qwen3-asr-flash-realtime","max_pcm_bytes":2080000})"),
      StreamStep::send(R"({"type":"languageStatus","language_status":{"provider_accepted":true}})"),
      StreamStep::of(StreamStep::Kind::Finish),
      StreamStep::send(json::write(json::Ordered{{"type", "final"}, {"text", text}, {"settlement_confirmed", true}})),
      StreamStep::of(StreamStep::Kind::AnswerClose)};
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

// An MP3 and an M4A that ffmpeg made at build time, imported in one batch: each decoded by the
// program into the service's stream as the ffmpeg command decodes it (in segments that follow one
// another), each transcript in its own history record with a copy of its file.
TEST_F(FileTranscriptionInvoke, CompressedFilesReachTheStreamAsTheirAudioAndEndInHistory) {
  struct Import {
    std::string file;
    std::vector<std::string> heard;  // what the service answers for each segment, in order
    std::string transcript;
  };
  const std::vector<Import> imports{
      {"wandering.mp3", {"the first minute of the tone", "the tone goes on"}, "the first minute of the tone goes on"},
      {"wandering.m4a", {"a short tone"}, "a short tone"},
  };
  std::vector<std::string> paths;
  for (const auto& import : imports) {
    paths.push_back((scratch.path() / import.file).string());
    fs::copy_file(fs::path(QUORVEL_SPEECH) / import.file, paths.back());
    for (const auto& text : import.heard) service.script_stream(answering(text));
  }

  ASSERT_EQ(ask("submit_file_transcriptions", {{"paths", paths}}), json::parse(R"({"ok":null})"));
  const std::string first = tasks()[1]["id"];
  ASSERT_EQ(ask("confirm_file_transcription_consent", {{"id", first}}), json::parse(R"({"ok":null})"));
  // A task reads "completed" while it still runs: the worker writes its history record after that
  // and only then lets it go. "busy" is each task's own (whether it is the one running), not the
  // queue's, so every task must read it false.
  const json::Value list = wait_tasks([](const json::Value& l) {
    return std::all_of(l.begin(), l.end(),
                       [](const json::Value& t) { return t["status"] == "completed" && t["busy"] == false; });
  });
  ASSERT_EQ(list.size(), imports.size());

  // The streams in the order the queue ran them: the first file's segments, then the second's.
  const auto streams = service.streams();
  ASSERT_EQ(streams.size(), 3u);
  std::size_t stream = 0;
  const json::Value history = ask("list_history")["ok"];
  for (std::size_t i = 0; i < imports.size(); ++i) {
    const Import& import = imports[i];
    SCOPED_TRACE(import.file);
    const json::Value& task = list[imports.size() - 1 - i];  // newest first
    EXPECT_EQ(task["fileName"], import.file);
    EXPECT_EQ(task["totalSegments"], import.heard.size());
    EXPECT_EQ(task["result"], import.transcript);

    const std::vector<std::int16_t> reference = pcm_file(fs::path(QUORVEL_SPEECH) / (import.file + ".pcm"));
    std::size_t at = 0;
    for (std::size_t segment = 0; segment < import.heard.size(); ++segment, ++stream) {
      std::string audio;
      for (const auto& frame : streams[stream].frames) audio += frame;
      const std::vector<std::int16_t> heard = samples_of(audio);
      ASSERT_GT(heard.size(), file_transcription::kPlanningLimits.overlap) << "segment " << segment;
      EXPECT_GT(correlation_at(heard, reference, at), 0.98) << "segment " << segment << " from sample " << at;
      at += heard.size();
      // The next segment starts with the overlap its neighbours share.
      if (segment + 1 < import.heard.size()) at -= file_transcription::kPlanningLimits.overlap;
    }
    EXPECT_NEAR(static_cast<double>(at), static_cast<double>(reference.size()), 800.0)
        << "the segments end where the audio ends (within 50 ms)";

    const std::string record_id = task["eventId"];
    json::Value record;
    for (const auto& r : history)
      if (r["id"] == record_id) record = r;
    ASSERT_FALSE(record.is_null()) << history.dump() << tool_log();
    EXPECT_EQ(record["finalText"], import.transcript);
    const fs::path audio = data() / "history-audio" / (record_id + fs::path(import.file).extension().string());
    EXPECT_EQ(record["audioPath"], audio.string());
    EXPECT_EQ(fs::file_size(audio), fs::file_size(fs::path(QUORVEL_SPEECH) / import.file));
  }
}

}  // namespace
}  // namespace quorvel
