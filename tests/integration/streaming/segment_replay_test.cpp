// File segments on the service's streaming models, replayed through the real client over loopback
// TLS against the fake service: the settled text, the release state, the budget, failures with
// their retry decision, and a cancel. These segments used to fail at once with "ASR_STREAM_FAILED".
#include "src/streaming/segment_replay.hpp"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "src/runtime/runtime.hpp"
#include "tests/fakes/fake_service.hpp"
#include "tests/support/gateway_fixture.hpp"
#include "tests/support/stream_waits.hpp"

namespace quorvel::streaming {
namespace {

using namespace std::chrono_literals;
using fakes::StreamStep;
using file_transcription::FileFailure;
using recognition::SegmentResult;
using recognition::SegmentText;
using recognition::SettledCallback;
using Kind = fakes::StreamStep::Kind;
namespace asio = boost::asio;

// The text is spliced into the final message as it stands, so it brings its own leading comma.
// Without this member the same final ends a replay with ASR_SETTLEMENT_UNCERTAIN.
const StreamStep kSettledFinal{Kind::Final, R"(,"settlement_confirmed":true)"};

// Joins one 3,200-byte chunk per index. The fake service answers each chunk with its word, so {3,
// 1, 4} gives 9,600 bytes and the text "w3 w1 w4".
std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> indices) {
  std::vector<std::uint8_t> pcm;
  for (const auto index : indices) {
    const auto chunk = fakes::word_chunk(index);
    pcm.insert(pcm.end(), chunk.begin(), chunk.end());
  }
  return pcm;
}

// Puts both admission messages, the budget in bytes and the language acceptance, ahead of the
// steps under test. A replay holds its audio back until it has both.
std::vector<StreamStep> admitted(std::vector<StreamStep> rest, std::uint64_t budget = 2'080'000) {
  std::vector<StreamStep> steps = {StreamStep::send(fakes::stream_started(budget)),
                                   StreamStep::send(fakes::kStreamLanguageAccepted)};
  steps.insert(steps.end(), rest.begin(), rest.end());
  return steps;
}

// The callback fills this from inside the replay on the runtime while the test reads it from its
// own thread, so both sides take the mutex.
struct Settled {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::optional<std::string>>> calls;
};

class SegmentReplayTest : public ::testing::Test, protected testing::TlsGateway {
 protected:
  runtime::Runtime runtime{runtime::RuntimeLimits{2, {}}};
  settings::DictationSettings settings;
  StreamTimings timings = testing::generous_stream_timings();
  runtime::Watch<bool> cancel{false};

  void SetUp() override { client = client.clone(); }

  // Blocks until the replay has ended. The coroutine captures by reference, which holds only
  // because join_blocking keeps this frame alive until then. Settings and timings are read anew at
  // each call, so a test may change them between two calls.
  SegmentResult recognize(std::vector<std::uint8_t> pcm, std::shared_ptr<SettledCallback> on_settled = nullptr) {
    return runtime
        .spawn([&]() -> asio::awaitable<SegmentResult> {
          co_return co_await recognize_file_segment(StreamEnvironment{recognizer(), runtime.executor(), timings},
                                                    std::move(pcm), {"Quorvel"}, settings, cancel.subscribe(),
                                                    std::move(on_settled));
        })
        .join_blocking();
  }

  // Folds a success into a failure whose code is "OK:" plus the text. One comparison then covers
  // both outcomes, and an unexpected success shows its text in the test output.
  static FileFailure failure_of(const SegmentResult& result) {
    if (const auto* failure = std::get_if<FileFailure>(&result)) return *failure;
    return FileFailure{"OK:" + std::get<SegmentText>(result).text, false, false};
  }

  std::vector<fakes::RecordedStream> streams_when(
      const std::function<bool(const std::vector<fakes::RecordedStream>&)>& done) const {
    return testing::streams_when(service, done);
  }
};

TEST_F(SegmentReplayTest, EveryStreamingModelReplaysTheSegmentAndAnswersTheSettledText) {
  for (const char* model : {"managed-default", "qwen3-asr-flash-realtime", "fun-asr-realtime"}) {
    // The script sends the final only after the client's finish has come in, then answers the
    // close. A final ahead of the finish would not count as settled.
    service.script_stream(admitted({StreamStep::of(Kind::Finish), kSettledFinal, StreamStep::of(Kind::AnswerClose)}));
    settings.asr_model = model;
    // The callback shares ownership of the record, so it stays valid for as long as the callback
    // exists.
    auto settled = std::make_shared<Settled>();
    auto on_settled =
        std::make_shared<SettledCallback>([settled](const std::string& text, const std::optional<std::string>& m) {
          std::lock_guard lock(settled->mutex);
          settled->calls.emplace_back(text, m);
        });
    std::vector<std::uint8_t> pcm = words({3, 1, 4});
    pcm.resize(pcm.size() + 600, 0);  // a last command shorter than the others

    const SegmentResult result = recognize(pcm, on_settled);
    ASSERT_TRUE(std::holds_alternative<SegmentText>(result)) << model << ": " << failure_of(result).code;
    const auto& text = std::get<SegmentText>(result);
    // The 600 zero bytes travel as a fourth frame but add no word.
    EXPECT_EQ(text.text, "w3 w1 w4") << model;
    EXPECT_EQ(text.model, "qwen3-asr-flash-realtime") << model;  // the model the service resolved
    EXPECT_EQ(text.released, false) << model;                    // the service answered the close
    {
      std::lock_guard lock(settled->mutex);
      // The callback has to fire exactly once per segment, with the same text and model as the
      // result.
      ASSERT_EQ(settled->calls.size(), 1u) << model;
      EXPECT_EQ(settled->calls[0].first, "w3 w1 w4");
      EXPECT_EQ(settled->calls[0].second, "qwen3-asr-flash-realtime");
    }

    // Streams of the earlier models stay in the record, so the newest entry is the one for this
    // model.
    const auto streams = streams_when([](const auto& s) { return !s.empty() && s.back().finish; });
    const auto& stream = streams.back();
    // 9,600 + 600 = 10,200 bytes are cut into three commands of 3,200 and one of 600. The tail is
    // neither padded nor dropped.
    ASSERT_EQ(stream.frames.size(), 4u) << model;
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(stream.frames[i].size(), 3'200u);
    EXPECT_EQ(stream.frames[3], std::string(600, '\0'));
    // The sequence number counts audio frames from 1, so four frames end with 4.
    EXPECT_EQ(stream.finish, R"({"last_sequence":4,"type":"finish"})");
    const auto start = json::parse(stream.start);
    EXPECT_EQ(start["session_purpose"], "long_live_segment");
    // The start message names the model as configured, while the result names the resolved one.
    // For "managed-default" the two differ.
    EXPECT_EQ(start["model"], model);
    EXPECT_FALSE(start.contains("canonical_terms")) << "a replay carries no hot words";
  }
}

TEST_F(SegmentReplayTest, TheReleaseStateFollowsHowTheServiceEndsTheConnection) {
  // A reset instead of an answer to the close: the release went unreported.
  service.script_stream(admitted({StreamStep::of(Kind::Finish), kSettledFinal, StreamStep::of(Kind::Reset)}));
  SegmentResult result = recognize(words({5}));
  ASSERT_TRUE(std::holds_alternative<SegmentText>(result)) << failure_of(result).code;
  EXPECT_EQ(std::get<SegmentText>(result).released, true);

  // Silence after the settled final: the release is unconfirmed, but the settled text stands.
  timings.release_limit = 300ms;
  // Only the 300 ms limit can end this wait. It is lowered after the reset case, which still ran
  // with the generous one.
  service.script_stream(admitted({StreamStep::of(Kind::Finish), kSettledFinal, StreamStep::of(Kind::Stall)}));
  result = recognize(words({6, 2}));
  ASSERT_TRUE(std::holds_alternative<SegmentText>(result)) << failure_of(result).code;
  EXPECT_EQ(std::get<SegmentText>(result).text, "w6 w2");
  EXPECT_EQ(std::get<SegmentText>(result).model, "qwen3-asr-flash-realtime");
  // No value means that neither an answer nor a reset was seen in time, which is distinct from
  // false (close answered) and true (reset).
  EXPECT_EQ(std::get<SegmentText>(result).released, std::nullopt);
}

TEST_F(SegmentReplayTest, FailuresCarryTheirRetryDecision) {
  const std::vector<std::uint8_t> segment = words({1, 2, 3});
  struct Case {
    const char* name;
    std::vector<StreamStep> steps;
    std::vector<std::uint8_t> pcm;
    FileFailure failure;
  };
  // More audio than the command channel holds while the service has not admitted the stream.
  const std::vector<std::uint8_t> long_segment(3'200 * 120, 0);
  // The first flag of each failure is the retry decision. In the budget case, 2,080,000 admits
  // 1,920,000 bytes of audio, so 160,000 are held back: 176,002 leaves 16,002, and six words need
  // 19,200. The long segment makes 120 commands for a channel of 100.
  const Case cases[] = {
      {"budget below the segment",
       {StreamStep::send(fakes::stream_started(176'002))},
       words({1, 2, 3, 4, 5, 6}),
       {"FILE_SEGMENT_BUDGET_CHANGED", true, false}},
      {"final not settled",
       admitted({StreamStep::of(Kind::Finish), StreamStep{Kind::Final, ""}}),
       segment,
       {"ASR_SETTLEMENT_UNCERTAIN", true, false}},
      {"refused by the service",
       admitted({StreamStep::send(R"({"type":"error","code":"CLOUD_DICTATION_DISABLED"})")}),
       segment,
       {"CLOUD_DICTATION_DISABLED", false, false}},
      {"failed after admission",
       admitted({StreamStep::send(R"({"type":"error","code":"ASR_STREAM_AUTH_REJECTED"})")}),
       segment,
       {"ASR_STREAM_AUTH_REJECTED", true, false}},
      {"ended before all audio was sent",
       {StreamStep::send(R"({"type":"error","code":"ASR_DEVICE_BUSY"})")},
       long_segment,
       {"ASR_STREAM_CLOSED", true, false}},
  };
  for (const auto& c : cases) {
    service.script_stream(c.steps);
    EXPECT_EQ(failure_of(recognize(c.pcm)), c.failure) << c.name;
  }
  // No budget and acceptance in time.
  timings.admission_limit = 300ms;
  // The started message alone does not admit the stream; without the language acceptance the wait
  // runs into the limit.
  service.script_stream({StreamStep::send(fakes::stream_started(2'080'000))});
  EXPECT_EQ(failure_of(recognize(segment)), (FileFailure{"ASR_BUDGET_TIMEOUT", true, false}));
}

// A cancel first asks the stream to stop (the service hears the cancel), then answers.
TEST_F(SegmentReplayTest, ACancelStopsTheStreamAndIsRetryable) {
  service.script_stream(admitted({StreamStep::of(Kind::Finish)}));  // then no final: it only reads
  // recognize blocks this thread, so the cancel has to come from another. Waiting for the finish
  // places it after all audio was sent, while the client waits for the final.
  std::thread canceller([&] {
    streams_when([](const auto& s) { return !s.empty() && s[0].finish; });
    cancel.set(true);
  });
  const SegmentResult result = recognize(words({1, 2}));
  canceller.join();
  EXPECT_EQ(failure_of(result), (FileFailure{"FILE_CANCELLED", true, false}));
  // The client may return before the service has recorded the cancel, so the test waits for it.
  const auto streams = streams_when([](const auto& s) { return !s.empty() && s[0].cancelled; });
  EXPECT_TRUE(streams.at(0).cancelled);
}

// A stream that cannot take the cancel (not admitted, its command channel full) is stopped anyway.
TEST_F(SegmentReplayTest, ACancelTheStreamCannotTakeStillEndsTheCall) {
  // The cancel cannot enter the full channel here, so its limit is kept short.
  timings.file_segment_cancel = 200ms;
  service.script_stream({});  // never admitted: the audio waits in the command channel
  std::thread canceller([&] {
    // Waits for the start message, since a stream that is not admitted never gets as far as the
    // finish.
    streams_when([](const auto& s) { return !s.empty() && !s[0].start.empty(); });
    cancel.set(true);
  });
  // 120 commands against a channel of 100 keep it full for as long as nothing is admitted.
  const SegmentResult result = recognize(std::vector<std::uint8_t>(3'200 * 120, 0));
  canceller.join();
  EXPECT_EQ(failure_of(result), (FileFailure{"FILE_CANCELLED", true, false}));
}

TEST_F(SegmentReplayTest, AFlagAlreadySetCancelsBeforeAnyStream) {
  cancel.set(true);
  // The code is the same as for a cancel during a stream, but here the retry flag is false.
  EXPECT_EQ(failure_of(recognize(words({1}))), (FileFailure{"FILE_CANCELLED", false, false}));
  EXPECT_TRUE(service.streams().empty());
}

}  // namespace
}  // namespace quorvel::streaming
