// Dictations in segments through the real client over loopback TLS against the fake service, with
// the journal in a real store.
#include "src/streaming/long_dictation.hpp"

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/failure.hpp"
#include "src/long_tasks/rows.hpp"
#include "src/runtime/runtime.hpp"
#include "src/settings/selection.hpp"
#include "src/streaming/stream_session.hpp"
#include "tests/fakes/fake_providers.hpp"
#include "tests/fakes/fake_service.hpp"
#include "tests/fakes/test_ca.hpp"
#include "tests/support/gateway_fixture.hpp"
#include "tests/support/store_fixture.hpp"
#include "tests/support/stream_waits.hpp"

namespace quorvel::streaming {
namespace {

using namespace std::chrono_literals;
using fakes::StreamStep;
using Kind = fakes::StreamStep::Kind;
namespace asio = boost::asio;

// Upper bound for every wait here that should succeed. It is long on purpose: reaching it means
// something hung, so a passing test doesn't spend this time.
constexpr auto kGenerous = 60s;
// Bytes in one word chunk, 100 ms of sound: the 1,500 words below are 150 s and 4,800,000 bytes.
// Every byte offset in the expectations is a multiple of this, or is split from it on purpose.
constexpr std::uint64_t kChunk = 3200;

// One well-behaved segment from admission to release. The stream is admitted only after both the
// budget and the language message, and the final must carry the settlement flag, or the client
// reports ASR_SETTLEMENT_UNCERTAIN. The text given to the Final step starts with a comma because
// it is spliced into a message that the fake builds itself.
std::vector<StreamStep> segment_script(std::uint64_t max) {
  return {StreamStep::send(fakes::stream_started(max)), StreamStep::send(fakes::kStreamLanguageAccepted),
          StreamStep::of(Kind::Finish), StreamStep{Kind::Final, R"(,"settlement_confirmed":true)"},
          StreamStep::of(Kind::AnswerClose)};
}

// Half-open: range(595, 1195) gives 600 words and leaves out 1195, so neighbouring ranges join
// without a repeated word. When from is not below to, the result is empty.
std::vector<std::uint32_t> range(std::uint32_t from, std::uint32_t to) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = from; i < to; ++i) out.push_back(i);
  return out;
}

// Holds one real store, one runtime and one gateway per test. A test adjusts settings,
// base_timings and the service's script first and calls begin() afterwards, since begin() hands
// over the settings and a copy of the timings. After that it keeps the job, which stays usable
// once finish() has consumed the session.
class LongDictationTest : public ::testing::Test, protected testing::TlsGateway {
 protected:
  // Declared before the store, because members are built in this order and the store's lookup of
  // HOME reads this path. Being destroyed in reverse order, the directory also outlives the store.
  testing::TempDir home;
  // Only HOME is answered, so the developer's own environment can't redirect the store out of the
  // temporary directory.
  storage::LocalStore store = storage::LocalStore::open(
      *platform::AppDirs::from_variables([this](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "HOME") return home.path().string();
        return std::nullopt;
      }),
      *cache);
  runtime::Runtime runtime{runtime::RuntimeLimits{2, {}}};
  // Generous limits for every exchange; a test of a time-out shortens its own.
  StreamTimings base_timings = testing::generous_stream_timings();
  // Selects the service's own recogniser, which is what leads to segmented streams. The custom
  // provider test replaces the model and gets one whole-file request instead.
  settings::DictationSettings settings = [] {
    settings::DictationSettings s;
    s.asr_model = "qwen3-asr-flash-realtime";
    return s;
  }();

  // Returns a copy, so a change to base_timings reaches only sessions begun after it. Tests that
  // shorten a limit must do so before begin().
  StreamTimings timings() const { return base_timings; }

  // With ephemeral set, the journal stays in memory and the store gets no row. The personalization
  // is left empty, so nothing from it shapes the expected texts.
  StreamingAsrSession begin(bool ephemeral = false) {
    personalization::Personalization personalization;
    return StreamingAsrSession::begin_long_streaming(StreamEnvironment{recognizer(), runtime.executor(), timings()},
                                                     std::move(personalization), settings, 11, store, ephemeral);
  }

  // Pushes the words at a recorder's steady pace in virtual time, fifty times faster than real
  // time; the clock stands still while 40 s of audio wait, so that a slow machine (a sanitizer
  // build, busy cores) does not make the recording outrun the minute of waiting audio.
  static void push_words(const StreamingPcmSink& sink, const std::vector<std::uint32_t>& words,
                         const long_dictation::Input* input = nullptr) {
    // The pause is checked before each chunk, so the waiting audio passes 40 s by one chunk at
    // most, well below the 60 s at which the input fails. Without an input there is no brake,
    // which suits only recordings shorter than a minute in total. The deadline keeps a stuck
    // segment from blocking the test for ever; pushing then simply goes on.
    for (const auto word : words) {
      const auto until = std::chrono::steady_clock::now() + kGenerous;
      while (input && input->buffered() > 1'280'000 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
      sink.send(fakes::word_chunk(word));
      std::this_thread::sleep_for(2ms);
    }
  }

  // Consumes the session and folds both outcomes into one string, so a test needs a single
  // comparison: "text:" and the transcript on success, the bare failure code otherwise. The prefix
  // keeps a transcript from being mistaken for a code. The session is moved into the task, so job,
  // sink or input must be fetched before this call.
  std::string finish(StreamingAsrSession session) {
    auto task = runtime.spawn([session = std::move(session)]() mutable -> asio::awaitable<std::string> {
      try {
        co_return "text:" + co_await StreamingAsrSession::finish_with_timeout(std::move(session), kGenerous);
      } catch (const Failure& f) { co_return f.code(); }
    });
    return task.join_blocking();
  }

  // Reads the store afresh on each call, so it shows what was really persisted, unlike
  // job.record(). An empty result means that the row doesn't exist, as after a deletion or for an
  // ephemeral run.
  std::optional<long_tasks::Record> row(const std::string& id) {
    for (auto& record : long_tasks::read_long_tasks(store))
      if (record.id == id) return record;
    return std::nullopt;
  }

  // Joins the frames so that a test can compare bytes regardless of frame boundaries, which a
  // carry or a split chunk moves.
  static std::string audio_of(const fakes::RecordedStream& stream) {
    std::string all;
    for (const auto& frame : stream.frames) all += frame;
    return all;
  }
};

// Segments hold 1,920,000 bytes, 60 s. The second starts 16,000 bytes before the first ends, at
// 1,904,000, and ends at 3,824,000; the third starts at 3,808,000 and takes the rest up to
// 4,800,000. In words that is 0 to 600, 595 to 1195 and 1190 to 1500, each upper bound excluded.
TEST_F(LongDictationTest, ADictationOfTwoAndAHalfMinutesRunsInThreeSegmentsWithTheCarry) {
  auto session = begin();
  auto partials = session.partials();
  ASSERT_TRUE(partials);
  // A copy of the handle, since the session itself is moved away later while the row is still
  // looked up by this id.
  const auto job = *session.long_job();
  const auto created = row(job.id());
  ASSERT_TRUE(created);
  EXPECT_EQ(created->phase, "capturing");
  EXPECT_EQ(created->captured, 0u);
  EXPECT_TRUE(created->segments.empty());
  const auto sink = session.sink();
  const auto words = range(0, 1500);  // 150 s
  // A plain pointer into an object the session keeps alive. It is last used before finish() takes
  // the session.
  const auto* input = session.long_input().get();
  const auto segment_text = [](std::uint32_t from, std::uint32_t to) { return fakes::words_text(range(from, to)); };

  // Each segment is confirmed in the store while the recording goes on, and the next one is under
  // way (billed, its audio submitted as it is sent) before it is confirmed.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> stages = {{0, 700}, {700, 1300}};
  const std::vector<long_tasks::ConfirmedSegment> confirmed = {
      {0, 1'920'000, "qwen3-asr-flash-realtime", segment_text(0, 600)},
      {1'904'000, 3'824'000, "qwen3-asr-flash-realtime", segment_text(595, 1195)},
  };
  for (std::size_t i = 0; i < stages.size(); ++i) {
    push_words(sink, std::vector<std::uint32_t>(words.begin() + stages[i].first, words.begin() + stages[i].second),
               input);
    // Blocks until the segment's merged text is announced. The row read afterwards must already
    // contain the segment, so this also checks that the journal is written before the partial is
    // sent.
    const auto partial = partials->receive_blocking();
    ASSERT_TRUE(partial) << session.long_input()->error().value_or("");
    EXPECT_EQ(partial->revision, i + 1);
    // The second partial carries the whole dictation so far, not just its own segment: words 0 to
    // 1195, with the repeated 595 to 599 merged.
    EXPECT_EQ(partial->text, segment_text(0, i == 0 ? 600 : 1195));
    const auto after = row(job.id());
    ASSERT_TRUE(after);
    // At least, not exactly, because the recognition runs on while the test reads and the row may
    // already be further along. The comparisons of the offsets and of the raw text's beginning
    // allow for the same.
    ASSERT_GE(after->segments.size(), i + 1);
    EXPECT_EQ(after->segments[i], confirmed[i]) << i;
    EXPECT_GE(after->confirmed, confirmed[i].end);
    // Audio is captured, then submitted, then confirmed, so the three offsets can never overtake
    // one another in this order.
    EXPECT_GE(after->captured, after->submitted);
    EXPECT_GE(after->submitted, after->confirmed);
    EXPECT_EQ(after->raw.substr(0, partial->text.size()), partial->text);
    // The next segment starts on the audio already waiting.
    std::optional<long_tasks::Record> next;
    const auto until = std::chrono::steady_clock::now() + kGenerous;
    // Polls because the next segment is opened by another thread. Submitted must exceed the
    // previous end: the carry alone reaches exactly that end, so a larger value proves that new
    // audio went out.
    while (std::chrono::steady_clock::now() < until) {
      next = row(job.id());
      if (next && next->phase == "asrInFlight" && next->submitted > confirmed[i].end) break;
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(next);
    EXPECT_EQ(next->phase, "asrInFlight") << i;
    // From the moment a segment is in flight until its settlement is known, the journal must
    // assume a charge.
    EXPECT_TRUE(next->billing_uncertain) << i;
    EXPECT_GT(next->submitted, confirmed[i].end) << i;
  }
  push_words(sink, std::vector<std::uint32_t>(words.begin() + 1300, words.end()), input);

  EXPECT_EQ(finish(std::move(session)), "text:" + fakes::words_text(words));
  const auto streams = service.streams();
  ASSERT_EQ(streams.size(), 3u);
  // One bootstrap fetch gates each segment.
  EXPECT_EQ(service.count("GET", "/v1/desktop/bootstrap"), 3u);
  // Each later segment begins with the last half second of the one before, so the service heard the
  // five words of that tail twice.
  for (std::size_t i = 1; i < streams.size(); ++i) {
    const std::string before = audio_of(streams[i - 1]);
    // The carry is the first frame of its own, 16,000 bytes or five chunks, and must match the
    // earlier tail byte for byte.
    EXPECT_EQ(streams[i].frames.at(0), before.substr(before.size() - 16'000)) << i;
    const auto heard = fakes::decoded_words(audio_of(streams[i]));
    const auto earlier = fakes::decoded_words(before);
    ASSERT_GE(heard.size(), 5u);
    EXPECT_EQ(std::vector<std::uint32_t>(heard.begin(), heard.begin() + 5),
              std::vector<std::uint32_t>(earlier.end() - 5, earlier.end()))
        << i;
  }
  for (const auto& stream : streams) {
    const auto start = json::Value::parse(stream.start);
    EXPECT_EQ(start["session_purpose"], "long_live_segment");
    EXPECT_TRUE(start["canonical_terms"].is_array());
    EXPECT_FALSE(stream.header("x-murmelin-fallback-capable"));
  }
  // The first segment has no carry, so its 600 chunks are 600 frames. The second has the same
  // number of bytes but 596 frames, as its first five chunks travel as one.
  EXPECT_EQ(json::Value::parse(*streams[0].finish)["last_sequence"], 600);
  EXPECT_EQ(json::Value::parse(*streams[1].finish)["last_sequence"], 596);  // the carry as one frame, then 595 chunks
  EXPECT_EQ(json::Value::parse(*streams[2].finish)["last_sequence"], 306);  // the carry, then 305 chunks

  const auto done = row(job.id());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->phase, "recognized");
  ASSERT_EQ(done->segments.size(), 3u);
  EXPECT_EQ(done->segments[0], confirmed[0]);
  EXPECT_EQ(done->segments[1], confirmed[1]);
  EXPECT_EQ(done->segments[2],
            (long_tasks::ConfirmedSegment{3'808'000, 4'800'000, "qwen3-asr-flash-realtime", segment_text(1190, 1500)}));
  EXPECT_EQ(done->confirmed, 4'800'000u);
  EXPECT_EQ(done->submitted, 4'800'000u);
  EXPECT_EQ(done->captured, 4'800'000u);
  // Cleared once the last segment has settled; a value left at true would mark a fully paid
  // dictation as doubtful.
  EXPECT_FALSE(done->billing_uncertain);
  EXPECT_FALSE(done->delivery_claimed);
  // Every word once: the repeated tails were merged away.
  EXPECT_EQ(done->raw, fakes::words_text(words));
}

// 600 chunks are 1,920,000 bytes, precisely one segment. A new segment may open only when there is
// audio beyond the carry; otherwise the service would be asked to recognise, and bill, half a
// second it has already heard.
TEST_F(LongDictationTest, ARecordingThatFillsTheBudgetExactlyHasNoEmptyExtraSegment) {
  auto session = begin();
  const auto job = *session.long_job();
  push_words(session.sink(), range(0, 600), session.long_input().get());
  EXPECT_EQ(finish(std::move(session)), "text:" + fakes::words_text(range(0, 600)));
  EXPECT_EQ(service.streams().size(), 1u);
  EXPECT_EQ(row(job.id())->segments.size(), 1u);
}

// The client keeps 160,000 bytes of the acknowledged budget in reserve. The first segment ends at
// 340,000, the second runs from 324,000 to 664,000, and the third from 648,000 to the end of the
// 300 chunks at 960,000. Cutting inside a chunk must neither lose nor repeat a byte outside the
// carry.
TEST_F(LongDictationTest, ABudgetInsideAFrameSplitsItBetweenTwoSegments) {
  // 500,000 acknowledged: 340,000 bytes a segment, 106 chunks and a quarter.
  for (int i = 0; i < 4; ++i) service.script_stream(segment_script(500'000));
  auto session = begin();
  // No input is passed for pacing: 300 chunks are 30 s and can't reach the limit of a minute even
  // if none is taken.
  push_words(session.sink(), range(0, 300));
  const auto job = *session.long_job();
  EXPECT_EQ(finish(std::move(session)), "text:" + fakes::words_text(range(0, 300)));
  const auto streams = service.streams();
  ASSERT_EQ(streams.size(), 3u);
  EXPECT_EQ(streams[0].frames.back().size(), 800u);  // the kept quarter of chunk 106
  EXPECT_EQ(streams[1].frames.at(1).size(), 2400u);  // the rest of it, after the carry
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

// A minute is 600 chunks, 1,920,000 bytes. With chunk 0 still waiting, chunks 1 to 599 fill the
// queue and chunk 600 is the one too many; the loop sends one more to be sure. The error is
// sticky.
TEST_F(LongDictationTest, WaitingAudioBeyondAMinuteEndsTheDictation) {
  // The service never admits the segment, so nothing is taken from the queue.
  service.script_stream({StreamStep::of(Kind::Stall)});
  auto session = begin();
  const auto job = *session.long_job();
  const auto sink = session.sink();
  sink.send(fakes::word_chunk(0));
  const auto until = std::chrono::steady_clock::now() + kGenerous;
  // Waits until the segment is under way, so that the overflow meets a stalled stream and not a
  // session still starting.
  while (job.record().phase != "asrInFlight" && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(2ms);
  for (std::uint32_t i = 1; i < 602; ++i) sink.send(fakes::word_chunk(i));
  const auto input = session.long_input();
  EXPECT_EQ(input->error(), "ASR_CACHE_EXHAUSTED");
  const std::uint64_t position = input->position();
  sink.send(fakes::word_chunk(1));
  // After the failure the sink drops audio silently: the position must not advance, or the journal
  // would count sound that nobody holds.
  EXPECT_EQ(input->position(), position);
  EXPECT_EQ(row(job.id())->phase, "failed");
  // The stalled service keeps the segment waiting for its budget until the limit; cancel it.
  session.cancel();
  EXPECT_EQ(finish(std::move(session)), "ASR_STREAM_CANCELLED");
}

// 2,000 chunks are 200 s sent without a pause. The segment is admitted here, unlike in the stalled
// case, and the caller must still get the cache code from finishing, not a later error of the
// stream.
TEST_F(LongDictationTest, AudioOutrunningRecognitionFailsWithTheCacheCode) {
  // The segment streams, but the recording runs far ahead of it.
  service.script_stream({StreamStep::send(fakes::stream_started(2'080'000)),
                         StreamStep::send(fakes::kStreamLanguageAccepted), StreamStep{Kind::Sleep, {}, 0, 500ms},
                         StreamStep::of(Kind::Finish)});
  auto session = begin();
  const auto sink = session.sink();
  for (std::uint32_t i = 0; i < 2000; ++i) sink.send(fakes::word_chunk(i % 100));
  EXPECT_EQ(finish(std::move(session)), "ASR_CACHE_EXHAUSTED");
}

// The first 600 words complete a segment and the other 20 keep the dictation going, so the row
// vanishes while work is in progress. The next change to the journal finds no row and must cancel
// instead of creating it again.
TEST_F(LongDictationTest, DeletingTheRecoveryEntryCancelsTheDictation) {
  auto session = begin();
  auto partials = session.partials();
  const auto job = *session.long_job();
  const auto sink = session.sink();
  push_words(sink, range(0, 620), session.long_input().get());
  ASSERT_TRUE(partials->receive_blocking());  // the first segment is in
  long_tasks::delete_long_task(store, job.id());
  push_words(sink, range(620, 640));
  EXPECT_EQ(finish(std::move(session)), "LONG_TASK_CANCELLED");
  EXPECT_FALSE(row(job.id()));  // no later change wrote a row again
  // The handle keeps its own record, so the outcome can still be read after the row has gone.
  EXPECT_EQ(job.record().phase, "failed");
}

// The same segment bookkeeping must happen as in a stored run, here 12 chunks or 38,400 bytes, but
// it can be seen only through the job.
TEST_F(LongDictationTest, APracticeRunKeepsItsJournalInMemory) {
  auto session = begin(true);
  const auto job = *session.long_job();
  push_words(session.sink(), range(0, 12));
  EXPECT_EQ(finish(std::move(session)), "text:" + fakes::words_text(range(0, 12)));
  EXPECT_TRUE(long_tasks::read_long_tasks(store).empty());
  const auto record = job.record();
  EXPECT_EQ(record.phase, "recognized");
  ASSERT_EQ(record.segments.size(), 1u);
  EXPECT_EQ(record.segments[0].start, 0u);
  EXPECT_EQ(record.segments[0].end, 12 * kChunk);
}

// Five chunks of zero samples carry no words. An empty transcript counts as a failure, so the row
// ends as failed and not as recognized with an empty text.
TEST_F(LongDictationTest, SilenceEndsTheDictationEmpty) {
  auto session = begin();
  const auto job = *session.long_job();
  for (int i = 0; i < 5; ++i) session.sink().send(std::vector<std::uint8_t>(kChunk, 0));
  EXPECT_EQ(finish(std::move(session)), "ASR_EMPTY");
  EXPECT_EQ(row(job.id())->phase, "failed");
}

// The service's revisions 0, 3, 2 and 5 are filtered to rising ones: 0 and 2 are dropped, 3 and 5
// pass. Those that pass are renumbered 1 and 2, and the segment's confirmed text takes 3, so a
// listener sees one unbroken sequence whatever the service counts.
TEST_F(LongDictationTest, LivePartialsAdvanceTheSequenceTheSegmentsShare) {
  const auto partial = [](int revision) {
    return StreamStep::send(R"({"type":"partial","revision":)" + std::to_string(revision) + R"(,"text":"p)" +
                            std::to_string(revision) + R"("})");
  };
  // The Frames step holds the partials back until both chunks have arrived, which places them in
  // the middle of streaming.
  service.script_stream({StreamStep::send(fakes::stream_started(2'080'000)),
                         StreamStep::send(fakes::kStreamLanguageAccepted), StreamStep{Kind::Frames, {}, 2, {}},
                         partial(0), partial(3), partial(2), partial(5), StreamStep::of(Kind::Finish),
                         StreamStep{Kind::Final, R"(,"settlement_confirmed":true)"},
                         StreamStep::of(Kind::AnswerClose)});
  auto session = begin();
  auto partials = session.partials();
  push_words(session.sink(), {1, 2});
  // The segment is still open when the partials come: wait for both before finishing.
  std::vector<PartialText> seen;
  for (int i = 0; i < 2; ++i) seen.push_back(*partials->receive_blocking());
  EXPECT_EQ(finish(std::move(session)), "text:w1 w2");
  while (auto next = partials->try_receive()) seen.push_back(*next);
  // finish() has joined the task, so the confirmed text is already queued and the loop above can
  // drain without blocking.
  EXPECT_EQ(seen, (std::vector<PartialText>{{1, "p3"}, {2, "p5"}, {3, "w1 w2"}}));
}

// Covers a refusal, a final before admission, a repeated budget message and a final without
// settlement. The last case is the counterpart: a plain close after a settled final is accepted as
// the release, so the dictation succeeds.
TEST_F(LongDictationTest, ServiceFailuresOfASegmentFailTheDictation) {
  const std::vector<std::pair<std::vector<StreamStep>, std::string>> cases = {
      {{StreamStep::send(R"({"type":"error","code":"ASR_DEVICE_BUSY"})")}, "ASR_DEVICE_BUSY"},
      {{StreamStep::send(R"({"type":"final","text":"early"})")}, "ASR_EARLY_TERMINAL"},
      {{StreamStep::send(fakes::stream_started(2'080'000)), StreamStep::send(fakes::stream_started(2'080'000))},
       "ASR_BUDGET_INVALID"},
      {{StreamStep::send(fakes::stream_started(2'080'000)), StreamStep::send(fakes::kStreamLanguageAccepted),
        StreamStep::of(Kind::Finish), StreamStep{Kind::Final, ""}},
       "ASR_SETTLEMENT_UNCERTAIN"},
      {{StreamStep::send(fakes::stream_started(2'080'000)), StreamStep::send(fakes::kStreamLanguageAccepted),
        StreamStep::of(Kind::Finish), StreamStep{Kind::Final, R"(,"settlement_confirmed":true)"},
        StreamStep::of(Kind::Close)},
       "text:w1 w2"},
  };
  for (const auto& [steps, code] : cases) {
    service.script_stream(steps);
    auto session = begin();
    const auto job = *session.long_job();
    push_words(session.sink(), {1, 2});
    EXPECT_EQ(finish(std::move(session)), code) << steps.front().text;
    // The successful case has no failed row to look for.
    if (code.starts_with("text:")) continue;
    EXPECT_EQ(row(job.id())->phase, "failed") << code;
  }
}

// In each case the segment was already in flight when it failed, so the row must have no confirmed
// segment and must leave the billing open, even when the very first message is an error.
TEST_F(LongDictationTest, EveryFailureOfAServiceSegmentFailsTheDictationWithItsCode) {
  // Puts the two admission messages in front, so that a case lists only what happens once audio
  // may flow.
  const auto admitted = [](std::vector<StreamStep> rest) {
    std::vector<StreamStep> steps = {StreamStep::send(fakes::stream_started(2'080'000)),
                                     StreamStep::send(fakes::kStreamLanguageAccepted)};
    steps.insert(steps.end(), rest.begin(), rest.end());
    return steps;
  };
  // Builds the budget message by hand, because the cases need members that the regular helper
  // doesn't vary.
  const auto started_with = [](std::string members) {
    return StreamStep::send(R"({"type":"started","resolved_model":"qwen3-asr-flash-realtime",)" + members + "}");
  };
  struct Case {
    std::string name;
    std::vector<StreamStep> steps;
    std::string code;
    // The failure arrives while the client still streams: the test finishes only after it, so
    // that the final cannot be taken for the answer to the finish.
    bool before_finish = false;
  };
  // The two budget cases isolate different rules. 2,079,999 is below the maximum but odd, and
  // would cut a two-byte sample; 2,080,002 is even but above the 2,080,000 allowed for the model.
  // Likewise the settlement "yes" is a string: only a real true counts. A code the client doesn't
  // know is reported as UPSTREAM_FAILED and not passed on.
  const std::vector<Case> cases = {
      {"unknown error code", {StreamStep::send(R"({"type":"error","code":"SOMETHING_NEW"})")}, "UPSTREAM_FAILED"},
      {"error while streaming",
       admitted({StreamStep{Kind::Frames, {}, 1, {}},
                 StreamStep::send(R"({"type":"error","code":"MANAGED_AUDIO_QUOTA_EXHAUSTED"})")}),
       "MANAGED_AUDIO_QUOTA_EXHAUSTED"},
      {"final before the language",
       {StreamStep::send(fakes::stream_started(2'080'000)),
        StreamStep::send(R"({"type":"final","text":"w1","settlement_confirmed":true})")},
       "ASR_EARLY_TERMINAL"},
      {"final while streaming",
       admitted({StreamStep{Kind::Frames, {}, 1, {}}, StreamStep{Kind::Final, R"(,"settlement_confirmed":true)"}}),
       "ASR_EARLY_TERMINAL", true},
      {"segments unsupported",
       {started_with(R"("long_live_segment_supported":false,"max_pcm_bytes":2080000)")},
       "ASR_SEGMENT_UNSUPPORTED"},
      {"odd budget",
       {started_with(R"("long_live_segment_supported":true,"max_pcm_bytes":2079999)")},
       "ASR_BUDGET_INVALID"},
      {"budget above the model's",
       {started_with(R"("long_live_segment_supported":true,"max_pcm_bytes":2080002)")},
       "ASR_BUDGET_INVALID"},
      {"unsettled final",
       admitted({StreamStep::of(Kind::Finish), StreamStep{Kind::Final, R"(,"settlement_confirmed":"yes")"}}),
       "ASR_SETTLEMENT_UNCERTAIN"},
      {"final text not a string",
       admitted({StreamStep::of(Kind::Finish),
                 StreamStep::send(R"({"type":"final","text":5,"settlement_confirmed":true})")}),
       "ASR_STREAM_RESPONSE_INVALID"},
      {"final text blank",
       admitted({StreamStep::of(Kind::Finish),
                 StreamStep::send(R"({"type":"final","text":" \n ","settlement_confirmed":true})")}),
       "ASR_EMPTY"},
      {"not JSON", admitted({StreamStep::send("{no")}), "ASR_STREAM_RESPONSE_INVALID"},
      {"nested beyond the reader's limit", admitted({StreamStep::send(std::string(129, '[') + std::string(129, ']'))}),
       "ASR_STREAM_RESPONSE_INVALID"},
      {"closed while admitting",
       {StreamStep::send(fakes::stream_started(2'080'000)), StreamStep::of(Kind::Close)},
       "ASR_STREAM_CLOSED"},
      {"reset after the finish", admitted({StreamStep::of(Kind::Finish), StreamStep::of(Kind::Reset)}),
       "ASR_STREAM_CLOSED"},
  };
  for (const auto& c : cases) {
    service.script_stream(c.steps);
    auto session = begin();
    const auto job = *session.long_job();
    push_words(session.sink(), {1, 2});
    if (c.before_finish) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      // Stops on a failed or missing row, or after 30 s; the expectations below then report what
      // went wrong.
      while (row(job.id()) && row(job.id())->phase != "failed" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(finish(std::move(session)), c.code) << c.name;
    const auto failed = row(job.id());
    ASSERT_TRUE(failed) << c.name;
    EXPECT_EQ(failed->phase, "failed") << c.name;
    EXPECT_TRUE(failed->segments.empty()) << c.name;
    EXPECT_TRUE(failed->billing_uncertain) << c.name;  // the service may have billed the segment
  }
}

// The refusal comes as an HTTP answer before a stream exists, so no audio left the client and no
// charge is possible. That separates it from ASR_DEVICE_BUSY sent as a stream message, after which
// billing stays uncertain.
TEST_F(LongDictationTest, ASegmentRefusedAsDeviceBusyWasNeverBilled) {
  // Four waits between attempts give five requests in total, which is why the refusal is scripted
  // five times. One millisecond each keeps the test short.
  base_timings.busy_backoff = {1ms, 1ms, 1ms, 1ms};
  service.script("GET", "/v1/asr/stream", fakes::Reply::json(429, R"({"error":"one active ASR session is allowed"})"),
                 5);
  auto session = begin();
  const auto job = *session.long_job();
  push_words(session.sink(), {1, 2});
  EXPECT_EQ(finish(std::move(session)), "ASR_DEVICE_BUSY");
  EXPECT_EQ(service.count("GET", "/v1/asr/stream"), 5u);
  EXPECT_TRUE(service.streams().empty());
  const auto failed = row(job.id());
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->phase, "failed");
  EXPECT_FALSE(failed->billing_uncertain);
  EXPECT_EQ(failed->submitted, 0u);
}

// Each case stalls the service at another stage and shortens only the limit that guards that
// stage. With the others left generous, the code returned shows which limit fired.
TEST_F(LongDictationTest, AServiceThatGoesSilentEndsTheSegmentAtItsLimit) {
  struct Case {
    std::string name;
    std::vector<StreamStep> steps;
    std::function<void(StreamTimings&)> shorten;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"no final after the finish",
       {StreamStep::send(fakes::stream_started(2'080'000)), StreamStep::send(fakes::kStreamLanguageAccepted),
        StreamStep::of(Kind::Finish), StreamStep::of(Kind::Stall)},
       [](StreamTimings& t) { t.segment_final = 300ms; },
       "ASR_SEGMENT_DELAY_EXCEEDED"},
      {"budget without the language",
       {StreamStep::send(fakes::stream_started(2'080'000)), StreamStep::of(Kind::Stall)},
       [](StreamTimings& t) { t.admission_limit = 300ms; },
       "ASR_BUDGET_TIMEOUT"},
      {"no release",
       {StreamStep::send(fakes::stream_started(2'080'000)), StreamStep::send(fakes::kStreamLanguageAccepted),
        StreamStep::of(Kind::Finish), StreamStep{Kind::Final, R"(,"settlement_confirmed":true)"},
        StreamStep::of(Kind::Stall)},
       [](StreamTimings& t) { t.release_limit = 300ms; },
       "ASR_CONNECTION_RELEASE_UNCONFIRMED"},
  };
  const StreamTimings generous = base_timings;
  for (const auto& c : cases) {
    // Restores all limits before shortening one, or the 300 ms of an earlier case would carry over
    // and could fire first.
    base_timings = generous;
    c.shorten(base_timings);
    service.script_stream(c.steps);
    auto session = begin();
    const auto job = *session.long_job();
    push_words(session.sink(), {1, 2});
    EXPECT_EQ(finish(std::move(session)), c.code) << c.name;
    const auto failed = row(job.id());
    ASSERT_TRUE(failed) << c.name;
    EXPECT_EQ(failed->phase, "failed") << c.name;
    // A release that was not confirmed fails the dictation with the segment already in the journal.
    EXPECT_EQ(failed->segments.size(), c.code == "ASR_CONNECTION_RELEASE_UNCONFIRMED" ? 1u : 0u) << c.name;
  }
}

// A custom provider gets the recording as one file after it ends: no stream to the service, no
// carry and no split. The 20 chunks are 64,000 bytes, so the upload is 64,044 with the 44-byte WAV
// header. The blanks around the transcript are trimmed before it is stored.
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
  // The record, the model naming its id and the keychain item under the same id belong together,
  // and all must be in place before begin().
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
  // Set after the successful run and before the second begin(), so only the slow dictation gets
  // the short limit.
  base_timings.file_segment_delay = 300ms;
  auto slow = begin();
  push_words(slow.sink(), range(0, 3));
  EXPECT_EQ(finish(std::move(slow)), "ASR_SEGMENT_DELAY_EXCEEDED");
}

}  // namespace
}  // namespace quorvel::streaming
