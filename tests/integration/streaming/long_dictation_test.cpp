// Dictations in segments through the real client over loopback TLS against the fake service, with
// the journal in a real store.
#include "src/streaming/long_dictation.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "base/failure.hpp"
#include "src/long_tasks/rows.hpp"
#include "src/runtime/runtime.hpp"
#include "src/streaming/stream_session.hpp"
#include "src/settings/selection.hpp"
#include "tests/fakes/fake_providers.hpp"
#include "tests/fakes/fake_service.hpp"
#include "tests/fakes/test_ca.hpp"
#include "tests/support/gateway_fixture.hpp"
#include "tests/support/store_fixture.hpp"

namespace quorvel::streaming {
namespace {

using namespace std::chrono_literals;
using fakes::StreamStep;
using Kind = fakes::StreamStep::Kind;
namespace asio = boost::asio;

constexpr auto kGenerous = 60s;
constexpr std::uint64_t kChunk = 3200;

std::string started(std::uint64_t max) {
  return R"({"type":"started","long_live_segment_supported":true,"resolved_model":"qwen3-asr-flash-realtime","max_pcm_bytes":)" +
         std::to_string(max) + "}";
}
const std::string kAccepted = R"({"type":"languageStatus","language_status":{"provider_accepted":true}})";

std::vector<StreamStep> segment_script(std::uint64_t max) {
  return {StreamStep::send(started(max)), StreamStep::send(kAccepted), StreamStep::of(Kind::Finish),
          StreamStep{Kind::Final, R"(,"settlement_confirmed":true)"}, StreamStep::of(Kind::AnswerClose)};
}

std::vector<std::uint32_t> range(std::uint32_t from, std::uint32_t to) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = from; i < to; ++i) out.push_back(i);
  return out;
}

class LongDictationTest : public ::testing::Test {
 protected:
  fakes::TestCa ca = fakes::TestCa::create();
  fakes::FakeService service{fakes::FakeServiceOptions{ca.issue({"127.0.0.1"})}};
  std::shared_ptr<platform::MemoryKeychain> keychain = testing::fresh_keychain();
  std::shared_ptr<CredentialCache> cache = std::make_shared<CredentialCache>();
  GatewayClient client{testing::patient_config(service.origin(), {ca.certificate_pem()}), cache,
                       GatewayClient::load_credentials(*cache)};
  testing::TempDir home;
  storage::LocalStore store = storage::LocalStore::open(
      *platform::AppDirs::from_variables([this](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "HOME") return home.path().string();
        return std::nullopt;
      }),
      *cache);
  runtime::Runtime runtime{runtime::RuntimeLimits{2, {}}};
  StreamTimings base_timings;
  settings::DictationSettings settings = [] {
    settings::DictationSettings s;
    s.asr_model = "qwen3-asr-flash-realtime";
    return s;
  }();

  StreamTimings timings() const {
    StreamTimings t = base_timings;
    t.connect_limit = kGenerous;
    t.send_limit = kGenerous;
    t.admission_limit = kGenerous;
    t.release_limit = kGenerous;
    t.segment_frame_send = kGenerous;
    t.segment_final = kGenerous;
    return t;
  }

  StreamingAsrSession begin(bool ephemeral = false) {
    personalization::Personalization personalization;
    return StreamingAsrSession::begin_long_streaming(StreamEnvironment{client, runtime.executor(), nullptr, timings()},
                                                     std::move(personalization), settings, 11, store, ephemeral);
  }

  // Pushes the words at a recorder's steady pace in virtual time, fifty times faster than real
  // time; the clock stands still while 40 s of audio wait, so that a slow machine (a sanitizer
  // build, busy cores) does not make the recording outrun the minute of waiting audio.
  static void push_words(const StreamingPcmSink& sink, const std::vector<std::uint32_t>& words,
                         const long_dictation::Input* input = nullptr) {
    for (const auto word : words) {
      const auto until = std::chrono::steady_clock::now() + kGenerous;
      while (input && input->buffered() > 1'280'000 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
      sink.send(fakes::word_chunk(word));
      std::this_thread::sleep_for(2ms);
    }
  }

  std::string finish(StreamingAsrSession session) {
    auto task = runtime.spawn([session = std::move(session)]() mutable -> asio::awaitable<std::string> {
      try {
        co_return "text:" + co_await StreamingAsrSession::finish_with_timeout(std::move(session), kGenerous);
      } catch (const Failure& f) {
        co_return f.code();
      }
    });
    return task.join_blocking();
  }

  std::optional<long_tasks::Record> row(const std::string& id) {
    for (auto& record : storage::long_tasks(store))
      if (record.id == id) return record;
    return std::nullopt;
  }

  static std::string audio_of(const fakes::RecordedStream& stream) {
    std::string all;
    for (const auto& frame : stream.frames) all += frame;
    return all;
  }
};

TEST_F(LongDictationTest, ADictationOfTwoAndAHalfMinutesRunsInThreeSegmentsWithTheCarry) {
  auto session = begin();
  auto partials = session.partials();
  ASSERT_TRUE(partials);
  const auto job = *session.long_job();
  EXPECT_EQ(row(job.id())->phase, "capturing");
  const auto sink = session.sink();
  const auto words = range(0, 1500);  // 150 s
  const auto* input = session.long_input().get();
  push_words(sink, std::vector<std::uint32_t>(words.begin(), words.begin() + 700), input);
  // The first segment is confirmed in the store while the recording goes on.
  const auto first = partials->receive_blocking();
  ASSERT_TRUE(first) << session.long_input()->error().value_or("");
  EXPECT_EQ(first->revision, 1u);
  EXPECT_EQ(first->text, fakes::words_text(range(0, 600)));
  const auto midway = row(job.id());
  ASSERT_TRUE(midway);
  ASSERT_GE(midway->segments.size(), 1u);
  EXPECT_EQ(midway->segments[0], (long_tasks::ConfirmedSegment{0, 1'920'000, "qwen3-asr-flash-realtime",
                                                               fakes::words_text(range(0, 600))}));
  EXPECT_EQ(midway->confirmed, 1'920'000u);
  push_words(sink, std::vector<std::uint32_t>(words.begin() + 700, words.end()), input);

  EXPECT_EQ(finish(std::move(session)), "text:" + fakes::words_text(words));
  const auto streams = service.streams();
  ASSERT_EQ(streams.size(), 3u);
  // Each later segment begins with the last half second of the one before.
  for (std::size_t i = 1; i < streams.size(); ++i) {
    const std::string before = audio_of(streams[i - 1]);
    EXPECT_EQ(streams[i].frames.at(0), before.substr(before.size() - 16'000)) << i;
  }
  const auto start = json::Value::parse(streams[0].start);
  EXPECT_EQ(start["session_purpose"], "long_live_segment");
  EXPECT_TRUE(start["canonical_terms"].is_array());
  EXPECT_EQ(json::Value::parse(*streams[0].finish)["last_sequence"], 600);

  const auto done = row(job.id());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->phase, "recognized");
  ASSERT_EQ(done->segments.size(), 3u);
  EXPECT_EQ(done->segments[1].start, 1'904'000u);
  EXPECT_EQ(done->segments[1].end, 3'824'000u);
  EXPECT_EQ(done->segments[2].start, 3'808'000u);
  EXPECT_EQ(done->segments[2].end, 4'800'000u);
  EXPECT_EQ(done->confirmed, 4'800'000u);
  EXPECT_EQ(done->submitted, 4'800'000u);
  EXPECT_EQ(done->captured, 4'800'000u);
  EXPECT_FALSE(done->billing_uncertain);
  EXPECT_EQ(done->raw, fakes::words_text(words));
}

TEST_F(LongDictationTest, ARecordingThatFillsTheBudgetExactlyHasNoEmptyExtraSegment) {
  auto session = begin();
  const auto job = *session.long_job();
  push_words(session.sink(), range(0, 600), session.long_input().get());
  EXPECT_EQ(finish(std::move(session)), "text:" + fakes::words_text(range(0, 600)));
  EXPECT_EQ(service.streams().size(), 1u);
  EXPECT_EQ(row(job.id())->segments.size(), 1u);
}

TEST_F(LongDictationTest, ABudgetInsideAFrameSplitsItBetweenTwoSegments) {
  // 500,000 acknowledged: 340,000 bytes a segment, 106 chunks and a quarter.
  for (int i = 0; i < 4; ++i) service.script_stream(segment_script(500'000));
  auto session = begin();
  push_words(session.sink(), range(0, 300));
  const auto job = *session.long_job();
  EXPECT_EQ(finish(std::move(session)), "text:" + fakes::words_text(range(0, 300)));
  const auto streams = service.streams();
  ASSERT_EQ(streams.size(), 3u);
  EXPECT_EQ(streams[0].frames.back().size(), 800u);   // the kept quarter of chunk 106
  EXPECT_EQ(streams[1].frames.at(1).size(), 2400u);   // the rest of it, after the carry
  EXPECT_EQ(audio_of(streams[0]).size(), 340'000u);
  EXPECT_EQ(audio_of(streams[1]).size(), 340'000u);
  const auto done = row(job.id());
  ASSERT_TRUE(done);
  ASSERT_EQ(done->segments.size(), 3u);
  EXPECT_EQ(done->segments[0].end, 340'000u);
  EXPECT_EQ(done->segments[1].start, 324'000u);
  EXPECT_EQ(done->segments[1].end, 664'000u);
  EXPECT_EQ(done->segments[2].start, 648'000u);
  EXPECT_EQ(done->segments[2].end, 960'000u);
}

TEST_F(LongDictationTest, WaitingAudioBeyondAMinuteEndsTheDictation) {
  // The service never admits the segment, so nothing is taken from the queue.
  service.script_stream({StreamStep::of(Kind::Stall)});
  auto session = begin();
  const auto job = *session.long_job();
  const auto sink = session.sink();
  sink.send(fakes::word_chunk(0));
  const auto until = std::chrono::steady_clock::now() + kGenerous;
  while (job.record().phase != "asrInFlight" && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  for (std::uint32_t i = 1; i < 602; ++i) sink.send(fakes::word_chunk(i));
  const auto input = session.long_input();
  EXPECT_EQ(input->error(), "ASR_CACHE_EXHAUSTED");
  const std::uint64_t position = input->position();
  sink.send(fakes::word_chunk(1));
  EXPECT_EQ(input->position(), position);
  EXPECT_EQ(row(job.id())->phase, "failed");
  // The stalled service keeps the segment waiting for its budget until the limit; cancel it.
  session.cancel();
  EXPECT_EQ(finish(std::move(session)), "ASR_STREAM_CANCELLED");
}

TEST_F(LongDictationTest, AudioOutrunningRecognitionFailsWithTheCacheCode) {
  // The segment streams, but the recording runs far ahead of it.
  service.script_stream({StreamStep::send(started(2'080'000)), StreamStep::send(kAccepted),
                         StreamStep{Kind::Sleep, {}, 0, 500ms}, StreamStep::of(Kind::Finish)});
  auto session = begin();
  const auto sink = session.sink();
  for (std::uint32_t i = 0; i < 2000; ++i) sink.send(fakes::word_chunk(i % 100));
  EXPECT_EQ(finish(std::move(session)), "ASR_CACHE_EXHAUSTED");
}

TEST_F(LongDictationTest, DeletingTheRecoveryEntryCancelsTheDictation) {
  auto session = begin();
  auto partials = session.partials();
  const auto job = *session.long_job();
  const auto sink = session.sink();
  push_words(sink, range(0, 620), session.long_input().get());
  ASSERT_TRUE(partials->receive_blocking());  // the first segment is in
  storage::delete_long_task(store, job.id());
  push_words(sink, range(620, 640));
  EXPECT_EQ(finish(std::move(session)), "LONG_TASK_CANCELLED");
  EXPECT_FALSE(row(job.id()));  // no later change wrote a row again
  EXPECT_EQ(job.record().phase, "failed");
}

TEST_F(LongDictationTest, APracticeRunKeepsItsJournalInMemory) {
  auto session = begin(true);
  const auto job = *session.long_job();
  push_words(session.sink(), range(0, 12));
  EXPECT_EQ(finish(std::move(session)), "text:" + fakes::words_text(range(0, 12)));
  EXPECT_TRUE(storage::long_tasks(store).empty());
  const auto record = job.record();
  EXPECT_EQ(record.phase, "recognized");
  ASSERT_EQ(record.segments.size(), 1u);
  EXPECT_EQ(record.segments[0].start, 0u);
  EXPECT_EQ(record.segments[0].end, 12 * kChunk);
}

TEST_F(LongDictationTest, SilenceEndsTheDictationEmpty) {
  auto session = begin();
  const auto job = *session.long_job();
  for (int i = 0; i < 5; ++i) session.sink().send(std::vector<std::uint8_t>(kChunk, 0));
  EXPECT_EQ(finish(std::move(session)), "ASR_EMPTY");
  EXPECT_EQ(row(job.id())->phase, "failed");
}

TEST_F(LongDictationTest, LivePartialsAdvanceTheSequenceTheSegmentsShare) {
  const auto partial = [](int revision) {
    return StreamStep::send(R"({"type":"partial","revision":)" + std::to_string(revision) + R"(,"text":"p)" +
                            std::to_string(revision) + R"("})");
  };
  service.script_stream({StreamStep::send(started(2'080'000)), StreamStep::send(kAccepted),
                         StreamStep{Kind::Frames, {}, 2, {}}, partial(0), partial(3), partial(2), partial(5),
                         StreamStep::of(Kind::Finish), StreamStep{Kind::Final, R"(,"settlement_confirmed":true)"},
                         StreamStep::of(Kind::AnswerClose)});
  auto session = begin();
  auto partials = session.partials();
  push_words(session.sink(), {1, 2});
  // The segment is still open when the partials come: wait for both before finishing.
  std::vector<PartialText> seen;
  for (int i = 0; i < 2; ++i) seen.push_back(*partials->receive_blocking());
  EXPECT_EQ(finish(std::move(session)), "text:w1 w2");
  while (auto next = partials->try_receive()) seen.push_back(*next);
  EXPECT_EQ(seen, (std::vector<PartialText>{{1, "p3"}, {2, "p5"}, {3, "w1 w2"}}));
}

TEST_F(LongDictationTest, ServiceFailuresOfASegmentFailTheDictation) {
  const std::vector<std::pair<std::vector<StreamStep>, std::string>> cases = {
      {{StreamStep::send(R"({"type":"error","code":"ASR_DEVICE_BUSY"})")}, "ASR_DEVICE_BUSY"},
      {{StreamStep::send(R"({"type":"final","text":"early"})")}, "ASR_EARLY_TERMINAL"},
      {{StreamStep::send(started(2'080'000)), StreamStep::send(started(2'080'000))}, "ASR_BUDGET_INVALID"},
      {{StreamStep::send(started(2'080'000)), StreamStep::send(kAccepted), StreamStep::of(Kind::Finish),
        StreamStep{Kind::Final, ""}},
       "ASR_SETTLEMENT_UNCERTAIN"},
      {{StreamStep::send(started(2'080'000)), StreamStep::send(kAccepted), StreamStep::of(Kind::Finish),
        StreamStep{Kind::Final, R"(,"settlement_confirmed":true)"}, StreamStep::of(Kind::Close)},
       "text:w1 w2"},
  };
  for (const auto& [steps, code] : cases) {
    service.script_stream(steps);
    auto session = begin();
    const auto job = *session.long_job();
    push_words(session.sink(), {1, 2});
    EXPECT_EQ(finish(std::move(session)), code) << steps.front().text;
    if (code.starts_with("text:")) continue;
    EXPECT_EQ(row(job.id())->phase, "failed") << code;
  }
}

TEST_F(LongDictationTest, ACustomProviderRecognisesTheRecordingAsOneWholeSegment) {
  fakes::FakeOpenAiProvider provider{ca.issue({"127.0.0.1"})};
  const std::string key = "sk-provider";
  provider.set_key(key);
  provider.set_transcript("  hello there  ");
  settings::Provider record;
  record.id = "8b0c7a52-3f7e-4c1d-9a55-6e2f10a4c7d1";
  record.name = "Mine";
  record.base_url = provider.origin() + "/v1";
  record.model = "whisper-1";
  record.timeout_seconds = 20;
  record.protocol = std::string(settings::protocol::kOpenAiTranscriptions);
  settings.speech_providers.push_back(record);
  settings.asr_model = settings::custom_model(record.id);
  keychain->put_item(settings::provider_key_item(settings::ProviderKind::Speech, record.id),
                     std::vector<std::uint8_t>(key.begin(), key.end()));

  auto session = begin();
  const auto job = *session.long_job();
  push_words(session.sink(), range(0, 20));
  EXPECT_EQ(finish(std::move(session)), "text:hello there");
  const auto done = row(job.id());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->phase, "recognized");
  ASSERT_EQ(done->segments.size(), 1u);
  EXPECT_EQ(done->segments[0], (long_tasks::ConfirmedSegment{0, 20 * kChunk, "whisper-1", "hello there"}));
  EXPECT_EQ(done->submitted, 20 * kChunk);
  EXPECT_TRUE(service.streams().empty());
  const auto requests = provider.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto parts = fakes::form_parts(requests[0]);
  const auto* file = fakes::find_part(parts, "file");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->data.size(), 44 + 20 * kChunk);  // the whole recording as one WAV

  // A provider that does not answer within the segment's limit fails the dictation.
  provider.script(fakes::Reply::stall());
  base_timings.file_segment_delay = 300ms;
  auto slow = begin();
  push_words(slow.sink(), range(0, 3));
  EXPECT_EQ(finish(std::move(slow)), "ASR_SEGMENT_DELAY_EXCEEDED");
}

}  // namespace
}  // namespace quorvel::streaming
