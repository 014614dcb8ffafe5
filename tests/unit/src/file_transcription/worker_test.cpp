// The file worker on a real store and real audio files (decoded by the native layer's FFmpeg
// decoder), with the recognition routes scripted per segment: the segment's words are read back
// from the PCM it was given, so a test sees exactly which audio each request carried.
#include "src/file_transcription/worker.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>

#include "base/mutex.hpp"
#include "base/wav.hpp"
#include "src/file_transcription/config.hpp"
#include "src/file_transcription/planning.hpp"
#include "src/file_transcription/task_rows.hpp"
#include "src/history/storage.hpp"
#include "src/runtime/runtime.hpp"
#include "src/runtime/unless_set.hpp"
#include "src/storage/flags.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/file_task_fixture.hpp"
#include "tests/support/history_fixture.hpp"
#include "tests/support/store_fixture.hpp"

namespace quorvel::file_transcription {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using quorvel::testing::eventually;

constexpr std::uint64_t kSamplesPerWord = 16'000;  // one second

// One second of samples of value 1000 + index per word; the fake route reads them back.
std::vector<std::uint8_t> coded_words(std::uint32_t count) {
  // Samples are 16 bits wide with the low byte first: word 0 has the value 1000, or 0x03E8, and is
  // stored as E8 03. 70 words take 70 * 16,000 * 2 = 2,240,000 bytes.
  std::vector<std::uint8_t> pcm;
  pcm.reserve(count * kSamplesPerWord * 2);
  for (std::uint32_t word = 0; word < count; ++word) {
    const auto value = static_cast<std::uint16_t>(1000 + word);
    for (std::uint64_t n = 0; n < kSamplesPerWord; ++n) {
      pcm.push_back(static_cast<std::uint8_t>(value & 0xFF));
      pcm.push_back(static_cast<std::uint8_t>(value >> 8));
    }
  }
  return pcm;
}

// Turns each run of equal samples back into one word, so 16,000 samples of 1000 followed by 16,000
// of 1001 give "w0 w1". A segment that begins inside a word still reports it. The samples must
// arrive unaltered, as a changed value would read as a further word. Empty input gives an empty
// string, and an odd last byte is ignored.
std::string words_in(const std::vector<std::uint8_t>& pcm) {
  std::string out;
  std::optional<std::uint16_t> last;
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
    const auto value = static_cast<std::uint16_t>(pcm[i] | (pcm[i + 1] << 8));
    // An empty optional equals no value, so the first sample starts a word without a special case.
    if (value == last) continue;
    last = value;
    if (!out.empty()) out += ' ';
    out += "w" + std::to_string(value - 1000);
  }
  return out;
}

// The end is excluded: words(0, 3) is "w0 w1 w2", and an empty range gives an empty string.
std::string words(std::uint32_t from, std::uint32_t to) {
  std::string out;
  for (std::uint32_t w = from; w < to; ++w) out += (out.empty() ? "w" : " w") + std::to_string(w);
  return out;
}

struct Call {
  std::string words;
  bool saved_in_flight = false;  // the stored row had this segment in flight when the request left
};

// A route whose answer a test scripts; by default it answers the words of the segment.
class ScriptedRecognition final : public FileRecognition {
 public:
  using Script = std::function<SegmentOutcome(std::size_t call, const std::string& words)>;

  // The route keeps its own handle on the same database as the queue, which is how it can see what
  // had been saved when a request arrives.
  explicit ScriptedRecognition(storage::LocalStore store) : store_(std::move(store)) {}

  // This name is what a finished task carries as its billing owner.
  asio::awaitable<std::string> file_identity() const override { co_return "device"; }
  std::optional<std::string> provider_key(std::string_view) const override { return key; }
  // Notes the call first and only then decides how to answer: hold comes before script, and script
  // before the default reply. The vocabulary, the settings and the text callback are ignored.
  asio::awaitable<SegmentOutcome> recognize(std::vector<std::uint8_t> pcm, std::vector<std::string>,
                                            settings::DictationSettings, runtime::WatchReceiver<bool> cancel,
                                            std::shared_ptr<TextArrived>) const override {
    const std::string heard = words_in(pcm);
    // Kept outside the block so that the lock is released before the coroutine can suspend.
    // Holding it over a co_await would block calls() in the test that is waiting for this very
    // request.
    std::size_t index = 0;
    {
      MutexLock lock(mutex_);
      bool in_flight = false;
      // Reads the stored rows and not the queue's memory, so the flag proves that the mark had
      // reached the database. It is set if any segment of any stored task is in flight.
      for (const auto& row : read_file_tasks(store_))
        for (const auto& segment : read_task(row.body_json).segments) in_flight = in_flight || segment.in_flight;
      calls_.push_back({heard, in_flight});
      // Counts from zero over all requests of a test, not per task.
      index = calls_.size() - 1;
    }
    if (hold) {
      // Stands for a request the service has accepted and not answered: only a cancel ends it.
      co_await runtime::until_set(cancel);
      // The flags say that the request may have been billed and that no quota was hit.
      co_return FileFailure{"FILE_CANCELLED", true, false};
    }
    if (script) co_return script(index, heard);
    // The failure table below uses 2 in the last place, and that reply ends as an unconfirmed
    // connection release.
    co_return SegmentReply{heard, std::string("fake-model"), 1};
  }

  // Hands out a copy, so a test can go through the calls without the lock while more are added.
  std::vector<Call> calls() const {
    MutexLock lock(mutex_);
    return calls_;
  }

  // The script, hold and key are read without the lock, so a test must set them before start().
  Script script;
  bool hold = false;
  std::optional<std::string> key = std::string("sk-test");

 private:
  storage::LocalStore store_;
  mutable Mutex mutex_;
  mutable std::vector<Call> calls_ QV_GUARDED_BY(mutex_);
};

// Joins a real store and queue to the scripted route. A test prepares consent, tasks and the
// route's answers first, calls start(), and then waits for a task to settle or for events. Tasks
// added before start() are already queued when the worker begins.
class FileWorker : public quorvel::testing::StoreTest {
 protected:
  FileWorker() : store(open_store()) { queue.load(); }
  // The worker's callback points into this fixture, so the worker has to be stopped before the
  // members go away. Some tests have shut the queue down themselves by then, so a second shutdown
  // must do no harm.
  ~FileWorker() override { queue.shutdown(); }

  void start() {
    WorkerSeams seams;
    seams.recognition = recognition;
    // Adds no condition of its own: the gate answers whatever the reservation says.
    seams.gate = [](const std::function<bool()>& reserve) { return reserve(); };
    // Events come from the worker while the test reads the list, so both sides take the lock.
    seams.emit = [this](std::string_view event, const json::Ordered& payload) {
      MutexLock lock(events_mutex);
      events.emplace_back(std::string(event), payload);
    };
    // A short pause between looks at the queue keeps the waits in these tests brief.
    seams.idle_poll = std::chrono::milliseconds(5);
    queue.set_worker(start_file_worker(queue, std::move(seams), runtime.executor()));
  }

  // A queued task over a WAV file of `count` coded words, its copy in the task folder.
  FileTask add_task(std::uint32_t count, std::string model = "qwen3-asr-flash-realtime") {
    FileTask task = testing::submitted_task(TaskStatus::Preparing);
    // Cleared so that the length expected of a finished task, such as 70,000 ms, must have come
    // from the audio itself.
    task.duration_ms = 0;
    task.settings.asr_model = std::move(model);
    // Has to follow the change of model, or the stored config would still name the one from
    // submitted_task.
    task.initial_config = config_of(task);
    task.config_epochs = {*task.initial_config};
    fs::create_directories(queue.folder(task.id));
    const auto wav = wav::encode(coded_words(count));
    // The unnamed stream closes at the end of this statement, so the file is complete on disk
    // before the task is appended.
    std::ofstream(queue.folder(task.id) / task.source_copy, std::ios::binary)
        .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
    queue.append({task});
    return task;
  }
  // An empty list with the consent on stores the flag and no task.
  void give_consent() { save_tasks(store, {}, true); }

  // A task counts as settled once it has left the three active states, so waiting for consent or
  // being blocked by a quota is an end too. The task is fetched again after the second wait, to
  // return what it holds when the worker is idle. A timeout fails the test with the task as JSON
  // but still returns it, so callers go on to their own checks.
  FileTask settled(const std::string& id) {
    FileTask task;
    EXPECT_TRUE(eventually([&] {
      task = queue.task(id);
      return !queue.busy() && task.status != TaskStatus::Preparing && task.status != TaskStatus::Queued &&
             task.status != TaskStatus::Transcribing;
    })) << json::write(json::encode(task));
    EXPECT_TRUE(eventually([&] { return !queue.busy(); }));
    return queue.task(id);
  }
  std::vector<std::pair<std::string, json::Ordered>> seen_events() {
    MutexLock lock(events_mutex);
    return events;
  }

  // Declared first because the queue and the route are built from it, and destroyed after them.
  storage::LocalStore store;
  int notified = 0;
  FileTasks queue{store, dirs().data / kTasksFolder, [this] { ++notified; }};
  std::shared_ptr<ScriptedRecognition> recognition = std::make_shared<ScriptedRecognition>(store);
  Mutex events_mutex;
  std::vector<std::pair<std::string, json::Ordered>> events QV_GUARDED_BY(events_mutex);
  // Declared last and so destroyed first, while the queue, the route and the event list that its
  // work may use still exist.
  runtime::Runtime runtime;
};

TEST_F(FileWorker, ATwoSegmentFileEndsCompletedWithTheMergedTextInHistory) {
  give_consent();
  // 70 seconds of audio are too long for one segment of this route, so the task needs two requests
  // and a merge.
  const FileTask task = add_task(70);
  start();
  const FileTask done = settled(task.id);

  ASSERT_EQ(done.status, TaskStatus::Completed) << done.error_code.value_or("");
  ASSERT_EQ(done.segments.size(), 2u);
  EXPECT_EQ(done.segments.back().end, 70 * kSamplesPerWord);
  // Every word must appear once and in order: a word repeated or lost where the two segments meet
  // would break the equality.
  EXPECT_EQ(done.result, words(0, 70));
  EXPECT_EQ(done.billing_owner, "device");
  EXPECT_EQ(done.duration_ms, 70'000u);
  EXPECT_TRUE(done.history_linked);
  const auto calls = recognition->calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) EXPECT_TRUE(call.saved_in_flight) << "the task is saved before each request";

  const auto record = history::listed_record(store, history_id(done));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->final_text, words(0, 70));
  EXPECT_EQ(record->operation, "audio_import");
  // Two sources, matching the two segments of the task.
  EXPECT_EQ(record->audio_import_sources.size(), 2u);
  const fs::path audio = store.history_audio_dir() / (history_id(done) + ".wav");
  EXPECT_EQ(record->audio_path, audio.string());
  struct stat info {};
  ASSERT_EQ(::stat(audio.c_str(), &info), 0);
  // The mask removes the file type bits, leaving read and write for the owner and nothing for
  // others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(fs::file_size(audio), fs::file_size(queue.folder(done.id) / done.source_copy)) << "a copy of the source";
  EXPECT_FALSE(fs::exists(queue.folder(done.id) / kNormalizedAudioName));
}

// Consent is never given here. The task comes to rest without an error code, sends no request and
// keeps its folder, so its source copy is still there when consent arrives.
TEST_F(FileWorker, ACloudTaskWithoutConsentWaitsAndWritesNothing) {
  const FileTask task = add_task(3);
  start();
  const FileTask waiting = settled(task.id);
  EXPECT_EQ(waiting.status, TaskStatus::AwaitingConsent);
  EXPECT_FALSE(waiting.error_code);
  EXPECT_TRUE(recognition->calls().empty());
  EXPECT_FALSE(history::listed_record(store, history_id(waiting)));
  EXPECT_TRUE(fs::exists(queue.folder(task.id)));
}

TEST_F(FileWorker, HistorySwitchedOffWritesNoRecordAndNoAudio) {
  give_consent();
  {
    const auto locked = store.lock();
    // Replaces the row if the setting is already stored. It is written before the worker starts,
    // so the task sees history switched off throughout.
    locked.db().prepare("INSERT OR REPLACE INTO local_settings(key, value) VALUES('history_enabled', 0)").run();
  }
  const FileTask task = add_task(3);
  start();
  const FileTask done = settled(task.id);
  EXPECT_EQ(done.status, TaskStatus::Completed);
  EXPECT_FALSE(done.history_linked);
  EXPECT_FALSE(history::listed_record(store, history_id(done)));
  EXPECT_FALSE(fs::exists(store.history_audio_dir() / (history_id(done) + ".wav")));
}

// Each failure ends in the state its route, billing risk and quota call for; texts already
// received stay as the partial result.
TEST_F(FileWorker, FailuresResolveByRouteBillingRiskAndQuota) {
  struct Case {
    const char* name;
    std::string model;
    SegmentOutcome second;  // the answer to the second segment
    TaskStatus status;
    std::string code;
    bool uncertain;  // the second segment's mark
  };
  // The two flags of a failure are a possible bill and an exhausted quota. A quota decides first:
  // that case has both flags set and ends as BlockedQuota. Without it, a possible bill makes a
  // cloud task BillingUncertain, while an on-device task simply fails, though its segment keeps
  // the uncertain mark. In the last case the words did arrive, yet the task fails because the
  // release of the connection was not confirmed.
  const Case cases[] = {
      {"cloud, maybe billed", "qwen3-asr-flash-realtime", FileFailure{"ASR_STREAM_CLOSED", true, false},
       TaskStatus::BillingUncertain, "ASR_STREAM_CLOSED", true},
      {"cloud, refused", "qwen3-asr-flash-realtime", FileFailure{"FILE_REQUEST_REJECTED", false, false},
       TaskStatus::Failed, "FILE_REQUEST_REJECTED", false},
      {"cloud, quota", "qwen3-asr-flash-realtime", FileFailure{"MANAGED_AUDIO_QUOTA_EXHAUSTED", true, true},
       TaskStatus::BlockedQuota, "MANAGED_AUDIO_QUOTA_EXHAUSTED", true},
      {"on-device, never billing-uncertain", "localZipformer", FileFailure{"LOCAL_ASR_FAILED", true, false},
       TaskStatus::Failed, "LOCAL_ASR_FAILED", true},
      {"release not confirmed", "qwen3-asr-flash-realtime", SegmentReply{"w60 w61", std::nullopt, 2},
       TaskStatus::Failed, "ASR_CONNECTION_RELEASE_UNCONFIRMED", false},
  };
  give_consent();
  // Each file is a little longer than one segment of its route: its second segment ends in its
  // last word, and the tasks run one after the other.
  std::vector<std::pair<const Case*, FileTask>> tasks;
  for (const auto& c : cases) tasks.emplace_back(&c, add_task(c.model == settings::kOnDeviceModel ? 302 : 62, c.model));
  // Index of the case whose second segment comes next. It works because the tasks were added in
  // table order and each sends exactly one request ending in w61 or w301; a repeated request would
  // shift all later cases.
  std::size_t running = 0;
  recognition->script = [&](std::size_t, const std::string& heard) -> SegmentOutcome {
    if (!heard.ends_with(" w61") && !heard.ends_with(" w301")) return SegmentReply{heard, std::nullopt, 1};
    return tasks[running++].first->second;
  };
  start();
  for (const auto& [c, task] : tasks) {
    const FileTask done = settled(task.id);
    SCOPED_TRACE(c->name);
    EXPECT_EQ(done.status, c->status);
    EXPECT_EQ(done.error_code, c->code);
    ASSERT_EQ(done.segments.size(), 2u);
    EXPECT_FALSE(done.segments[1].in_flight);
    EXPECT_EQ(done.segments[1].uncertain, c->uncertain);
    ASSERT_TRUE(done.result);
    // The text of the first segment remains as the result even though the second one failed.
    EXPECT_TRUE(done.result->starts_with("w0 w1 w2")) << *done.result;
    EXPECT_TRUE(history::listed_record(store, history_id(done))) << "a failed import is kept as a failed record";
  }
}

TEST_F(FileWorker, AShutdownDuringACloudSegmentLeavesTheTaskBillingUncertain) {
  give_consent();
  recognition->hold = true;
  const FileTask task = add_task(3);
  start();
  // Waits until the request has reached the route. An earlier shutdown would stop the task before
  // anything could have been billed, which is another case.
  ASSERT_TRUE(eventually([&] { return recognition->calls().size() == 1; }));
  queue.shutdown();
  // Read without waiting, so shutdown() must not return before the worker has settled the task and
  // saved it.
  const FileTask stopped = queue.task(task.id);
  EXPECT_EQ(stopped.status, TaskStatus::BillingUncertain);
  // The task is given this code and not the FILE_CANCELLED that the held route answers with.
  EXPECT_EQ(stopped.error_code, "FILE_STORAGE_FAILED");
  ASSERT_EQ(stopped.segments.size(), 1u);
  EXPECT_TRUE(stopped.segments[0].uncertain);
  EXPECT_FALSE(stopped.segments[0].in_flight);
  EXPECT_EQ(read_task(read_file_tasks(store).at(0).body_json), stopped) << "as stored";
}

// The counterpart of the cloud case: an on-device request cannot have been billed, so the
// interrupted task goes back to the queue for another run. No consent is given, and the request is
// sent all the same.
TEST_F(FileWorker, AShutdownWhileWaitingOnDeviceQueuesTheTaskAgain) {
  recognition->hold = true;
  const FileTask task = add_task(3, "localZipformer");
  start();
  ASSERT_TRUE(eventually([&] { return recognition->calls().size() == 1; }));
  queue.shutdown();
  const FileTask stopped = queue.task(task.id);
  EXPECT_EQ(stopped.status, TaskStatus::Queued);
  EXPECT_FALSE(stopped.segments.at(0).in_flight);
}

TEST_F(FileWorker, ACustomProviderWithoutAKeyFailsBeforeConsentIsAsked) {
  // An empty key, not a missing one, has to count as unavailable too.
  recognition->key = std::string();
  FileTask task = testing::submitted_task(TaskStatus::Preparing);
  settings::Provider provider;
  provider.id = "0f1e2d3c-4b5a-4968-8776-655443322110";
  provider.name = "mine";
  provider.base_url = "http://127.0.0.1:9/v1";
  provider.model = "whisper-1";
  provider.protocol = "openAiTranscriptions";
  task.settings.speech_providers = {provider};
  // The part after "custom:" is the provider's id, which ties the chosen model to the entry in
  // speech_providers.
  task.settings.asr_model = "custom:" + provider.id;
  fs::create_directories(queue.folder(task.id));
  // Not a decodable file, and no consent is stored either. The credential error therefore shows
  // that the key is checked before both of them could stop the task.
  std::ofstream(queue.folder(task.id) / task.source_copy) << "RIFF";
  queue.append({task});
  start();
  const FileTask done = settled(task.id);
  EXPECT_EQ(done.status, TaskStatus::Failed);
  EXPECT_EQ(done.error_code, "FILE_CREDENTIAL_UNAVAILABLE");
}

TEST_F(FileWorker, AReTranscriptionReplacesTheRecordAndReportsTheAction) {
  history::HistoryRecord record = history::testing::plain("old text");
  record.id = history::testing::new_id();
  const fs::path audio = store.history_audio_dir() / (record.id + ".wav");
  fs::create_directories(audio.parent_path());
  const auto wav = wav::encode(coded_words(4));
  std::ofstream(audio, std::ios::binary)
      .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
  record.audio_path = audio.string();
  {
    const auto locked = store.lock();
    ASSERT_TRUE(history::write_history_record(locked, record));
  }
  // The re-run is based on the record as the store lists it, not on the local object it was
  // written from.
  const auto listed = history::listed_record(store, record.id);
  ASSERT_TRUE(listed);
  FileConfig config = config_of(testing::submitted_task());
  config.settings.asr_model = "qwen3-asr-flash-realtime";
  // The returned session number has to come back in the action event, which lets a caller match
  // the event to its request. No consent is given in this test, and the cloud model still runs.
  const std::uint64_t session = queue.enqueue_history(*listed, config, false);
  start();
  const std::string task_id = queue.tasks().at(0).id;
  // Both events must be out before the record is read. There is no further wait, so the new text
  // has to be stored before the second event is sent.
  ASSERT_TRUE(eventually([&] { return seen_events().size() == 2; }));

  const auto replaced = history::listed_record(store, record.id);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->final_text, words(0, 4));
  EXPECT_EQ(replaced->status, "completed");
  EXPECT_EQ(replaced->audio_import_sources.size(), 1u);
  const auto events_now = seen_events();
  EXPECT_EQ(events_now[0].first, kHistoryActionEvent);
  // The exact text is compared, which also fixes the key order and requires errorCode to be null
  // on success instead of absent.
  EXPECT_EQ(json::write(events_now[0].second), R"({"errorCode":null,"id":")" + record.id +
                                                   R"(","operation":"retranscribe","session":)" +
                                                   std::to_string(session) + R"(,"status":"completed"})");
  EXPECT_EQ(events_now[1].first, kHistoryChangedEvent);
  // The folder may still exist when the events arrive, so its removal is waited for separately.
  EXPECT_TRUE(eventually([&] { return !fs::exists(queue.folder(task_id)); })) << "a finished re-run leaves no folder";
}

TEST_F(FileWorker, AReTranscriptionOfAnEditedRecordFailsWithResultChanged) {
  history::HistoryRecord record = history::testing::plain("old text");
  record.id = history::testing::new_id();
  const fs::path audio = store.history_audio_dir() / (record.id + ".wav");
  fs::create_directories(audio.parent_path());
  // These bytes are no usable audio, so the expected code also shows that the changed record is
  // reported instead of a decoding error.
  std::ofstream(audio) << "RIFF";
  record.audio_path = audio.string();
  {
    const auto locked = store.lock();
    ASSERT_TRUE(history::write_history_record(locked, record));
  }
  const auto listed = history::listed_record(store, record.id);
  ASSERT_TRUE(listed);
  FileConfig config = config_of(testing::submitted_task());
  queue.enqueue_history(*listed, config, false);
  // The edit falls between queueing and start(), so the worker is certain to find a record that
  // differs from the one it was queued with.
  history::HistoryRecord edited = *listed;
  edited.final_text = "edited meanwhile";
  {
    const auto locked = store.lock();
    history::update_record(locked, edited);
  }
  start();
  ASSERT_TRUE(eventually([&] { return seen_events().size() == 2; }));
  const json::Ordered payload = seen_events()[0].second;
  EXPECT_EQ(payload["status"], "failed");
  EXPECT_EQ(payload["errorCode"], "HISTORY_RESULT_CHANGED");
  // A failed re-run stays in the queue with its status.
  EXPECT_EQ(queue.tasks().at(0).status, TaskStatus::Failed);
}

TEST(CanonicalTerms, TrimSkipAndKeepTheFirstOfEachSpelling) {
  // "  Quorvel " is trimmed and kept, and "quorvel" is then dropped as the same word in another
  // case. The empty term, the one with a tab inside and the one of 129 letters are skipped.
  // "üNÏCODE" is dropped after "Ünïcode", so case is ignored for letters outside ASCII as well,
  // and the first spelling is the one that stays.
  const std::vector<VocabularyEvidence> vocabulary = {
      {"a", "  Quorvel "},          {"b", "quorvel"}, {"c", ""},        {"d", "tab\there"},
      {"e", std::string(129, 'x')}, {"f", "Ünïcode"}, {"g", "üNÏCODE"},
  };
  EXPECT_EQ(canonical_terms(vocabulary), (std::vector<std::string>{"Quorvel", "Ünïcode"}));
  std::vector<VocabularyEvidence> many;
  // All 2100 terms differ, so the shorter result comes from the limit and not from removing
  // duplicates. A limit above 2100 would need a longer list here.
  for (int i = 0; i < 2100; ++i) many.push_back({"", "term" + std::to_string(i)});
  EXPECT_EQ(canonical_terms(many).size(), kMaxCanonicalTerms);
}

}  // namespace
}  // namespace quorvel::file_transcription
