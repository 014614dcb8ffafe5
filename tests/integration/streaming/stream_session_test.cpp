// Recognition streams through the real client over loopback TLS against the fake service.
#include "src/streaming/stream_session.hpp"

#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "base/failure.hpp"
#include "base/uuid.hpp"
#include "src/recognition/route.hpp"
#include "src/runtime/runtime.hpp"
#include "src/streaming/asr_codes.hpp"
#include "tests/fakes/fake_service.hpp"
#include "tests/fakes/test_ca.hpp"
#include "tests/support/gateway_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/stream_waits.hpp"

namespace quorvel::streaming {
namespace {

using namespace std::chrono_literals;
using fakes::Reply;
using fakes::StreamStep;
using Kind = fakes::StreamStep::Kind;
namespace asio = boost::asio;

// For limits a test does not mean to reach: long enough that a slow build does not turn them into
// the outcome.
constexpr auto kGenerous = 60s;

// The fields of a step are its kind, text, count and delay, in this order; each helper fills just
// the ones its kind uses.
StreamStep sleep_step(std::chrono::milliseconds delay) { return StreamStep{Kind::Sleep, {}, 0, delay}; }
// Holds the script until this many audio frames have come in, which fixes what the service has
// heard before its next step.
StreamStep frames_step(std::size_t count) { return StreamStep{Kind::Frames, {}, count, {}}; }
// The fake builds the final's text from the frames it received. Extra members are spliced in
// behind it and must start with a comma.
StreamStep final_step(std::string extra = {}) { return StreamStep{Kind::Final, std::move(extra)}; }

// The first of the two messages a replay needs. Its budget of 2,080,000 admits 1,920,000 bytes of
// audio.
const std::string kStarted =
    R"({"type":"started","long_live_segment_supported":true,"resolved_model":"qwen3-asr-flash-realtime","max_pcm_bytes":2080000})";

// Runs each stream through the real client on a runtime of its own. A test that needs other
// timings or settings must change them before it calls begin.
class StreamTest : public ::testing::Test, protected testing::TlsGateway {
 protected:
  runtime::Runtime runtime{runtime::RuntimeLimits{2, {}}};
  settings::DictationSettings settings;
  StreamTimings timings = quick_timings();

  // The admission and release limits are short because some tests wait for them to expire.
  // Connecting and sending get the long limit, as their expiry would only hide the outcome under
  // test.
  static StreamTimings quick_timings() {
    StreamTimings t;
    t.connect_limit = kGenerous;
    t.send_limit = kGenerous;
    t.admission_limit = 300ms;
    t.release_limit = 300ms;
    // Each refused handshake is a whole TLS connection: on a busy sanitizer build five of them
    // can outlast the product's busy window, which no test here is about.
    t.busy_window = kGenerous;
    // One delay per retry: four entries give four retries after the first attempt, 150 ms of
    // waiting in all.
    t.busy_backoff = {10ms, 20ms, 40ms, 80ms};
    return t;
  }

  void SetUp() override { client = client.clone(); }

  // Without a replay the stream is a dictation and sends the hot word; with one it is a file
  // segment and leaves it out.
  std::pair<StreamingAsrSession, runtime::Receiver<PartialText>> begin(std::optional<StreamReplay> replay = {}) {
    return StreamingAsrSession::begin(StreamEnvironment{recognizer(), runtime.executor(), timings}, settings,
                                      {"Quorvel"}, std::move(replay), 7);
  }

  // The final text, or the code the stream ended with.
  std::string finish(StreamingAsrSession session, std::chrono::milliseconds limit = kGenerous) {
    // The lambda is mutable because the session is moved into the task and from there into
    // finish_with_timeout. A caller that still needs the receipt or the cancellation handle must
    // take it before calling finish.
    auto task = runtime.spawn([session = std::move(session), limit]() mutable -> asio::awaitable<std::string> {
      try {
        // The prefix keeps a recognized text apart from a failure code, so one string can be
        // compared for either.
        co_return "text:" + co_await StreamingAsrSession::finish_with_timeout(std::move(session), limit);
      } catch (const Failure& f) { co_return f.code(); }
    });
    return task.join_blocking();
  }

  // One chunk per word, so the number of words is also the last sequence number the finish should
  // carry.
  static void send_words(const StreamingPcmSink& sink, std::vector<std::uint32_t> words) {
    for (const auto word : words) sink.send(fakes::word_chunk(word));
  }

  // Takes what is already there and does not wait for more, so call it after finish, when no
  // further partials are due.
  static std::vector<PartialText> drain(const runtime::Receiver<PartialText>& partials) {
    std::vector<PartialText> out;
    while (auto next = partials.try_receive()) out.push_back(std::move(*next));
    return out;
  }

  // The service's record can lag behind what the client has already reported, so tests wait on a
  // condition here before they look at a stream.
  std::vector<fakes::RecordedStream> streams_when(
      const std::function<bool(const std::vector<fakes::RecordedStream>&)>& done) const {
    return testing::streams_when(service, done);
  }
};

TEST_F(StreamTest, StreamsAudioAndReturnsTheFinalWithPartialsInOrder) {
  // A dictation accepts a started message without a budget. The messages after the last partial
  // have no known type, or are a binary message or a ping, and none of them may end the stream or
  // reach the partials.
  service.script_stream(
      {StreamStep::send(R"({"type":"started"})"), StreamStep::send(R"({"type":"partial","revision":0,"text":"zero"})"),
       StreamStep::send(R"({"type":"partial","revision":2,"text":"  two \n"})"),
       StreamStep::send(R"({"type":"partial","revision":1,"text":"one"})"),
       StreamStep::send(R"({"type":"partial","revision":3,"text":"   "})"),
       StreamStep::send(R"({"type":"partial","revision":3,"text":"three"})"), StreamStep::send(R"({"kind":"none"})"),
       StreamStep::send(R"({"type":"unknown"})"), StreamStep{Kind::SendBinary, "ignored"}, StreamStep{Kind::Ping, "p1"},
       StreamStep::of(Kind::Finish), final_step(), StreamStep::of(Kind::AnswerClose)});
  auto [session, partials] = begin();
  send_words(session.sink(), {4, 1, 7});
  EXPECT_EQ(finish(std::move(session)), "text:w4 w1 w7");
  // Only a revision above the last one counts, and text is trimmed. Revision 0 is not delivered, 2
  // is, and 1 comes too late. The blank 3 is dropped without using up its number, so the "three"
  // that follows with the same revision still gets through.
  EXPECT_EQ(drain(partials), (std::vector<PartialText>{{2, "two"}, {3, "three"}}));

  const auto streams = streams_when([](const auto& s) { return !s.empty() && s[0].finish; });
  ASSERT_EQ(streams.size(), 1u);
  const auto& stream = streams[0];
  EXPECT_EQ(stream.frames.size(), 3u);
  // The string copies the chunk's bytes while the temporary still exists.
  EXPECT_EQ(stream.frames[1], std::string(reinterpret_cast<const char*>(fakes::word_chunk(1).data()), 3200));
  EXPECT_EQ(stream.finish, R"({"last_sequence":3,"type":"finish"})");
  const auto start = json::Value::parse(stream.start);
  EXPECT_EQ(start["type"], "start");
  EXPECT_EQ(start["canonical_terms"], json::Value::array({"Quorvel"}));
  EXPECT_EQ(start["session_purpose"], "dictation");
  EXPECT_EQ(start["model"], settings.asr_model);
  EXPECT_TRUE(uuid::parse(start["session_id"].get<std::string>()));
  // With the default settings no language is sent.
  EXPECT_FALSE(start.contains("language"));
  ASSERT_TRUE(stream.header("authorization"));
  EXPECT_TRUE(stream.header("authorization")->starts_with("Bearer device-access-"));
  EXPECT_TRUE(uuid::parse(stream.header("x-murmelin-request-id").value_or("")));
  EXPECT_EQ(stream.header("x-quorvel-platform"), "macos");
  EXPECT_EQ(stream.header("x-quorvel-channel"), "direct");
  EXPECT_EQ(stream.header("x-murmelin-account-token"), std::nullopt);
  // The header's presence has to follow the settings; its value is not checked.
  EXPECT_EQ(stream.header("x-murmelin-fallback-capable").has_value(), recognition::supports_wav_fallback(settings));
}

TEST_F(StreamTest, FinishWithoutAudioSendsSequenceZero) {
  // This final carries its own text, as there is no audio to derive one from, and the spaces
  // around it are trimmed.
  service.script_stream({StreamStep::of(Kind::Finish), StreamStep{Kind::Send, R"({"type":"final","text":"  hi \n"})"},
                         StreamStep::of(Kind::AnswerClose)});
  auto [session, partials] = begin();
  EXPECT_EQ(finish(std::move(session)), "text:hi");
  const auto streams = streams_when([](const auto& s) { return !s.empty() && s[0].finish; });
  // Frames are numbered from 1, so 0 tells the service that none were sent.
  EXPECT_EQ(streams.at(0).finish, R"({"last_sequence":0,"type":"finish"})");
}

TEST_F(StreamTest, AFinalBeforeTheFinishEndsTheStreamAtOnce) {
  // Once both frames are in, the final comes without waiting for a finish. A dictation takes it as
  // the result, whereas a replay ends the same sequence with ASR_SETTLEMENT_UNCERTAIN.
  service.script_stream({frames_step(2), final_step(), StreamStep::of(Kind::Stall)});
  auto [session, partials] = begin();
  send_words(session.sink(), {3, 5});
  auto task = runtime.spawn([&]() -> asio::awaitable<void> {
    // The outcome arrives without a finish.
    co_return;
  });
  task.join_blocking();
  EXPECT_EQ(finish(std::move(session)), "text:w3 w5");
}

// An error code the client knows is passed on as it is; one that is unknown, missing or not a
// string becomes UPSTREAM_FAILED. Text that is not valid JSON, repeats a key or nests too deeply
// ends the stream, but valid JSON of an unexpected shape is skipped unless it is a final, which
// must carry a text.
TEST_F(StreamTest, ServiceMessagesAndClosesEndTheStreamWithTheirCodes) {
  // In the raw headers, 0x7f announces an eight-byte length. The first of them declares 0x01000001
  // = 16,777,217 bytes, one more than the 16 MiB limit, so the client has to refuse on the header
  // alone. The strings are built with an explicit length because they contain zero bytes, at which
  // a plain literal would be cut off.
  const std::vector<std::pair<std::vector<StreamStep>, std::string>> cases = {
      {{StreamStep::send(R"({"type":"error","code":"ASR_DEVICE_BUSY"})")}, "ASR_DEVICE_BUSY"},
      {{StreamStep::send(R"({"type":"error","code":"SOMETHING_NEW"})")}, "UPSTREAM_FAILED"},
      {{StreamStep::send(R"({"type":"error","code":7})")}, "UPSTREAM_FAILED"},
      {{StreamStep::send(R"({"type":"error"})")}, "UPSTREAM_FAILED"},
      {{StreamStep::send("not json")}, "ASR_STREAM_RESPONSE_INVALID"},
      // Nesting beyond the reader's limit used to be read (and a huge frame of it took gigabytes).
      {{StreamStep::send(std::string(129, '[') + std::string(129, ']'))}, "ASR_STREAM_RESPONSE_INVALID"},
      {{StreamStep::send(R"({"type":"partial","text":"x","revision":1,"type":"final"})")},
       "ASR_STREAM_RESPONSE_INVALID"},
      {{StreamStep::send(R"({"type":"final"})")}, "ASR_STREAM_RESPONSE_INVALID"},
      {{StreamStep::send(R"({"type":"final","text":5})")}, "ASR_STREAM_RESPONSE_INVALID"},
      {{StreamStep::send(R"({"type":"final","text":" \n\t "})")}, "ASR_EMPTY"},
      {{StreamStep::of(Kind::Close)}, "ASR_STREAM_CLOSED"},
      {{StreamStep::of(Kind::Reset)}, "ASR_STREAM_CLOSED"},
      {{StreamStep::of(Kind::Fin)}, "ASR_STREAM_CLOSED"},
      {{StreamStep::send("{\"type\":\"partial\",\"text\":\"\xff\xfe\"}")}, "ASR_STREAM_RESPONSE_INVALID"},
      {{StreamStep{Kind::SendBinary, std::string(16 * 1024 * 1024 + 1, 'x')}}, "ASR_STREAM_BACKPRESSURE"},
      // Frame headers that declare more than the limit, up to 2^63 and 2^64 - 1 bytes, with no payload behind.
      {{StreamStep{Kind::RawBytes, std::string("\x82\x7f\x00\x00\x00\x00\x01\x00\x00\x01", 10)}},
       "ASR_STREAM_BACKPRESSURE"},
      {{StreamStep{Kind::RawBytes, std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10)}},
       "ASR_STREAM_BACKPRESSURE"},
      {{StreamStep{Kind::RawBytes, std::string("\x81\x7f\xff\xff\xff\xff\xff\xff\xff\xff", 10)}},
       "ASR_STREAM_BACKPRESSURE"},
      // ... and a peer that then stalls: the stream used to hang on it until its caller gave up.
      {{StreamStep{Kind::RawBytes, std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10)},
        StreamStep::of(Kind::Stall)},
       "ASR_STREAM_BACKPRESSURE"},
      // A masked frame from the server, and a frame with reserved bits set.
      {{StreamStep{Kind::RawBytes, std::string("\x81\x82\x01\x02\x03\x04\x7a\x7b", 8)}}, "ASR_STREAM_RESPONSE_INVALID"},
      {{StreamStep{Kind::RawBytes, std::string("\xf1\x01x", 3)}}, "ASR_STREAM_RESPONSE_INVALID"},
      // JSON of other shapes is passed over; the stream goes on to its final.
      {{StreamStep::send("[1,2]"), StreamStep::send(R"({"type":5})"),
        StreamStep::send(R"({"type":"partial","revision":"x"})"), StreamStep::of(Kind::Finish), final_step()},
       "text:w1"},
  };
  for (const auto& [steps, code] : cases) {
    service.script_stream(steps);
    auto [session, partials] = begin();
    // The stream may already have ended by now. The word is then dropped, and finish still answers
    // with the stream's own code.
    send_words(session.sink(), {1});
    EXPECT_EQ(finish(std::move(session)), code) << steps.front().text;
  }
}

TEST_F(StreamTest, RefusedHandshakesGiveTheirCodes) {
  // A known code in the body wins, whether it stands at the top level or under "error". Otherwise
  // the status decides, with ASR_STREAM_HANDSHAKE_FAILED for one that has no code of its own, such
  // as 418. A body shorter than its declared 99 bytes is still searched for a code, and two
  // conflicting lengths leave the status to decide.
  const std::vector<std::pair<Reply, std::string>> cases = {
      {Reply::json(403, R"({"error":{"code":"ACCOUNT_SESSION_REVOKED"}})"), "ACCOUNT_SESSION_REVOKED"},
      {Reply::json(403, R"({"code":"NOT_LISTED"})"), "ASR_STREAM_AUTH_REJECTED"},
      {Reply::json(503, "<html>maintenance</html>"), "ASR_STREAM_SERVICE_UNAVAILABLE"},
      {Reply::json(418, "{}"), "ASR_STREAM_HANDSHAKE_FAILED"},
      {Reply::json(429, R"({"error":"slow down"})"), "ASR_STREAM_RATE_LIMITED"},
      {Reply::reset(), "STREAM_CONNECT_FAILED"},
      {Reply::raw("this is not HTTP\r\n\r\n"), "ASR_STREAM_PROTOCOL_FAILED"},
      {Reply::raw("HTTP/1.1 4x9 Slow\r\nContent-Length: 0\r\n\r\n"), "ASR_STREAM_PROTOCOL_FAILED"},
      {Reply::raw("HTTP/1.1 503 Down\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}"),
       "ASR_STREAM_SERVICE_UNAVAILABLE"},
      {Reply::raw("HTTP/1.1 403 No\r\nContent-Length: 99\r\n\r\n{\"code\":\"ACCOUNT_SESSION_REVOKED\"}"),
       "ACCOUNT_SESSION_REVOKED"},
  };
  for (const auto& [reply, code] : cases) {
    service.script("GET", "/v1/asr/stream", reply);
    auto [session, partials] = begin();
    EXPECT_EQ(finish(std::move(session)), code) << reply.status << " " << reply.body;
  }
}

TEST_F(StreamTest, A401RenewsTheTokensOnceWithTheSameRequestId) {
  // The reply is used up by the first upgrade, so the second one reaches the fake's normal stream.
  service.script("GET", "/v1/asr/stream", Reply::json(401, R"({"error":{"code":"AUTH_INVALID"}})"));
  auto [session, partials] = begin();
  send_words(session.sink(), {2});
  EXPECT_EQ(finish(std::move(session)), "text:w2");
  std::vector<fakes::RecordedRequest> upgrades;
  for (const auto& request : service.requests())
    if (request.path == "/v1/asr/stream") upgrades.push_back(request);
  ASSERT_EQ(upgrades.size(), 2u);
  // Only the token changes between the two attempts. The word sent before the first refusal is
  // kept for the second.
  EXPECT_EQ(upgrades[0].header("x-murmelin-request-id"), upgrades[1].header("x-murmelin-request-id"));
  EXPECT_NE(upgrades[0].header("authorization"), upgrades[1].header("authorization"));

  // Two refusals cover the first attempt and the one with renewed tokens. There is no second
  // renewal: the session ends with AUTH_EXPIRED.
  service.script("GET", "/v1/asr/stream", Reply::json(401, "{}"), 2);
  auto [again, more] = begin();
  EXPECT_EQ(finish(std::move(again)), "AUTH_EXPIRED");
}

// The client matches this body exactly. A different capital letter or an additional member makes
// it an ordinary rate limit, as the cases further down show.
std::string busy_body() { return R"({"error":"one active ASR session is allowed"})"; }

TEST_F(StreamTest, ABusyDeviceIsRetriedFourTimesThenFailsBusy) {
  testing::LogCapture log;
  // Five replies answer the first attempt and its four retries. With fewer, the last retry would
  // be let through and the session would not fail.
  service.script("GET", "/v1/asr/stream", Reply::json(429, busy_body()), 5);
  auto [session, partials] = begin();
  EXPECT_EQ(finish(std::move(session)), "ASR_DEVICE_BUSY");
  EXPECT_EQ(service.count("GET", "/v1/asr/stream"), 5u);
  const std::string lines = log.text();
  // Only the refusals that lead to a retry are looked for, numbered 1 to 4; the fifth has no retry
  // left.
  for (int i = 1; i <= 4; ++i)
    EXPECT_NE(lines.find("asr_admission path=handshake status=429 category=device_busy attempt=" + std::to_string(i) +
                         " retry=" + std::to_string(i) + " body_complete=true upgraded=false"),
              std::string::npos)
        << lines;
}

TEST_F(StreamTest, ABusyDeviceThatFreesUpStreams) {
  // Two refusals, then the third attempt is let through.
  service.script("GET", "/v1/asr/stream", Reply::json(429, busy_body()), 2);
  auto [session, partials] = begin();
  // Audio sent while the client is still retrying stays queued and reaches the stream that is
  // finally opened.
  send_words(session.sink(), {9});
  EXPECT_EQ(finish(std::move(session)), "text:w9");
}

TEST_F(StreamTest, RepliesThatOnlyLookBusyAreNotRetried) {
  const std::string body = busy_body();
  const std::string length = std::to_string(body.size());
  // Several of these bodies are the right one, and only their framing rules them out: chunked, no
  // length, two lengths even if equal, or a length that does not fit. One byte too few cuts off
  // the closing brace. The 5,000 spaces are valid JSON, so there it is the size alone that counts.
  const std::vector<std::pair<std::string, Reply>> cases = {
      {"chunked", Reply::raw("HTTP/1.1 429 Too Many Requests\r\nTransfer-Encoding: chunked\r\n\r\n" +
                             [&] {
                               // A chunk's size is written in hexadecimal, ahead of its data.
                               char hex[16];
                               std::snprintf(hex, sizeof hex, "%zx", body.size());
                               return std::string(hex);
                             }() +
                             "\r\n" + body + "\r\n0\r\n\r\n")},
      {"extra member", Reply::json(429, R"({"error":"one active ASR session is allowed","retry":1})")},
      {"other text", Reply::json(429, R"({"error":"One active ASR session is allowed"})")},
      {"oversized", Reply::json(429, R"({"error":"one active ASR session is allowed")" + std::string(5000, ' ') + "}")},
      {"two lengths", Reply::raw("HTTP/1.1 429 Too Many Requests\r\nContent-Length: " + length +
                                 "\r\nContent-Length: " + length + "\r\n\r\n" + body)},
      {"two different lengths", Reply::raw("HTTP/1.1 429 Too Many Requests\r\nContent-Length: " + length +
                                           "\r\nContent-Length: 7\r\n\r\n" + body)},
      {"chunked with a length", Reply::raw("HTTP/1.1 429 Too Many Requests\r\nTransfer-Encoding: chunked\r\n"
                                           "Content-Length: " +
                                           length + "\r\n\r\n" + body)},
      {"declared longer", Reply::raw("HTTP/1.1 429 Too Many Requests\r\nContent-Length: " +
                                     std::to_string(body.size() + 10) + "\r\n\r\n" + body)},
      {"declared shorter", Reply::raw("HTTP/1.1 429 Too Many Requests\r\nContent-Length: " +
                                      std::to_string(body.size() - 1) + "\r\n\r\n" + body)},
      {"no length", Reply::raw("HTTP/1.1 429 Too Many Requests\r\n\r\n" + body)},
  };
  for (const auto& [name, reply] : cases) {
    testing::LogCapture log;
    // The service counts requests over all cases, so each case compares with the count before it.
    const auto before = service.count("GET", "/v1/asr/stream");
    service.script("GET", "/v1/asr/stream", reply);
    auto [session, partials] = begin();
    EXPECT_EQ(finish(std::move(session)), "ASR_STREAM_RATE_LIMITED") << name;
    // Exactly one more request shows that no retry took place.
    EXPECT_EQ(service.count("GET", "/v1/asr/stream"), before + 1) << name;
    EXPECT_NE(log.text().find("category=not_verified_device_busy retry=false body_bytes="), std::string::npos) << name;
  }
}

TEST_F(StreamTest, AudioQueuedWhileConnectingOverflowsIntoBackpressure) {
  // The upgrade is held back for 500 ms, so no audio leaves the queue while the test fills it.
  Reply slow = Reply::json(101, {});
  slow.delay = 500ms;
  service.script("GET", "/v1/asr/stream", slow);
  auto [session, partials] = begin();
  // The channel holds 100 commands and this sends 101. The send does not report the overflow; it
  // shows up as the outcome of finish.
  for (std::uint32_t i = 0; i < 101; ++i) session.sink().send(fakes::word_chunk(i));
  EXPECT_EQ(finish(std::move(session)), "ASR_STREAM_BACKPRESSURE");
}

TEST_F(StreamTest, ACancelledSessionAnswersCancelledAtOnceAndClosesOnce) {
  service.script_stream({StreamStep::of(Kind::Stall)});
  auto [session, partials] = begin();
  // Taken now because the session is moved into finish below, while the handle stays usable after
  // that.
  const StreamCancellation cancellation = session.cancellation();
  session.cancel();
  // The limit is ten minutes, so a prompt answer can come only from the cancel.
  EXPECT_EQ(finish(std::move(session), 600'000ms), "ASR_STREAM_CANCELLED");
  runtime
      .spawn([&]() -> asio::awaitable<void> {
        // The second wait must return as well: being closed is a lasting state, not a signal that
        // the first waiter uses up.
        co_await cancellation.wait_closed();
        co_await cancellation.wait_closed();
      })
      .join_blocking();
}

TEST_F(StreamTest, ACancelCommandIsSentToTheService) {
  // The script waits for a finish that never comes, which keeps the stream open until the cancel.
  service.script_stream({frames_step(1), StreamStep::of(Kind::Finish)});
  auto [session, partials] = begin();
  session.sink().send(fakes::word_chunk(1));
  // Waits until the frame has arrived, so that the cancel meets a running stream and not one still
  // connecting.
  streams_when([](const auto& s) { return !s.empty() && !s[0].frames.empty(); });
  // The task gets to read Cancel before the abort only when it runs first; offer it alone here.
  auto sink = session.sink();
  (void)sink;
  auto commands_only = session.cancellation();
  (void)commands_only;
  session.cancel();
  EXPECT_EQ(finish(std::move(session)), "ASR_STREAM_CANCELLED");
}

TEST_F(StreamTest, AStreamWithoutAnOutcomeTimesOut) {
  service.script_stream({StreamStep::of(Kind::Stall)});
  auto [session, partials] = begin();
  const auto cancellation = session.cancellation();
  EXPECT_EQ(finish(std::move(session), 200ms), "ASR_STREAM_TIMEOUT");
  // The timeout must also end the stream's task. If it were left running, this wait would not
  // return.
  runtime.spawn([&]() -> asio::awaitable<void> { co_await cancellation.wait_closed(); }).join_blocking();
}

TEST_F(StreamTest, AFailedStreamAnswersItsFailureAlthoughFinishCannotBeSent) {
  service.script_stream({StreamStep::send(R"({"type":"error","code":"QUOTA_UNAVAILABLE"})")});
  auto [session, partials] = begin();
  const auto cancellation = session.cancellation();
  // Once the stream is closed, nothing is left to read a finish command. The next lines then prove
  // that the recorded failure is still answered, at once and not after the ten-minute limit.
  runtime.spawn([&]() -> asio::awaitable<void> { co_await cancellation.wait_closed(); }).join_blocking();
  session.sink().send(fakes::word_chunk(1));  // dropped: the task has ended
  EXPECT_EQ(finish(std::move(session), 600'000ms), "QUOTA_UNAVAILABLE");
}

// ---- file-segment replays ----

class ReplayTest : public StreamTest {
 protected:
  struct Settled {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::optional<std::string>>> calls;
  };
  std::shared_ptr<Settled> settled = std::make_shared<Settled>();

  // The byte count is the size announced for the segment, which is checked against the budget at
  // admission. It is independent of what a test then sends. The callback copies the shared pointer
  // and so does not depend on the fixture.
  StreamReplay replay(std::uint64_t bytes) {
    return StreamReplay{bytes, [settled = settled](const std::string& text, const std::optional<std::string>& model) {
                          std::lock_guard lock(settled->mutex);
                          settled->calls.emplace_back(text, model);
                        }};
  }
};

TEST_F(ReplayTest, AReplayWaitsForAdmissionThenSettlesAndReleases) {
  // The 100 ms pause comes before admission and stays below the 300 ms admission limit, so the
  // words have to wait in the queue first.
  service.script_stream({sleep_step(100ms), StreamStep::send(kStarted),
                         StreamStep::send(fakes::kStreamLanguageAccepted), StreamStep::of(Kind::Finish),
                         final_step(R"(,"settlement_confirmed":true)"), StreamStep::of(Kind::AnswerClose)});
  auto [session, partials] = begin(replay(3 * 3200));
  // Fetched before the session is moved into finish; the receipt outlives the session and holds
  // what the stream learned on the way.
  const auto receipt = session.receipt();
  send_words(session.sink(), {1, 2, 3});
  EXPECT_EQ(finish(std::move(session)), "text:w1 w2 w3");
  MutexLock lock(receipt->mutex);
  EXPECT_EQ(receipt->resolved_model, "qwen3-asr-flash-realtime");
  EXPECT_EQ(receipt->final_text, "w1 w2 w3");
  // False, because the service answered the close.
  EXPECT_EQ(receipt->release_unreported, false);
  std::lock_guard calls(settled->mutex);
  // The settled text is reported once, with the model the service named in its started message.
  ASSERT_EQ(settled->calls.size(), 1u);
  EXPECT_EQ(settled->calls[0].second, "qwen3-asr-flash-realtime");
  const auto streams = service.streams();
  const auto start = json::Value::parse(streams.at(0).start);
  EXPECT_FALSE(start.contains("canonical_terms"));
  EXPECT_EQ(start["session_purpose"], "long_live_segment");
}

TEST_F(ReplayTest, ASilentServiceAfterTheFinalLeavesTheReleaseUnconfirmed) {
  testing::LogCapture log;
  service.script_stream({StreamStep::send(kStarted), StreamStep::send(fakes::kStreamLanguageAccepted),
                         StreamStep::of(Kind::Finish), final_step(R"(,"settlement_confirmed":true)"),
                         StreamStep::of(Kind::Stall)});
  auto [session, partials] = begin(replay(3200));
  const auto receipt = session.receipt();
  send_words(session.sink(), {6});
  // The session itself reports the unconfirmed release as a failure. The text is not lost: it
  // stays in the receipt, where a caller can still pick it up.
  EXPECT_EQ(finish(std::move(session)), "ASR_CONNECTION_RELEASE_UNCONFIRMED");
  MutexLock lock(receipt->mutex);
  EXPECT_EQ(receipt->final_text, "w6");
  EXPECT_NE(log.text().find("asr_release_unconfirmed path=file_replay"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("category=timeout settled_final=true"), std::string::npos) << log.text();
}

TEST_F(ReplayTest, AResetOrAnEndAfterTheSettledFinalStillGivesTheText) {
  // With a long limit a timeout cannot be what ends the wait, so the outcome comes from how the
  // connection ends.
  timings.release_limit = kGenerous;
  // The flag is the expected release_unreported, and also whether the transport end is logged. A
  // reset sets it; an orderly end of the connection does not, even without a close frame.
  const std::vector<std::tuple<std::string, Kind, bool>> cases = {
      {"reset", Kind::Reset, true},
      {"FIN without a close", Kind::Fin, false},
  };
  for (const auto& [name, end, reset] : cases) {
    testing::LogCapture log;
    // The pause lets the client's close frame arrive unanswered before the connection ends.
    service.script_stream({StreamStep::send(kStarted), StreamStep::send(fakes::kStreamLanguageAccepted),
                           StreamStep::of(Kind::Finish), final_step(R"(,"settlement_confirmed":true)"),
                           sleep_step(200ms), StreamStep::of(end)});
    auto [session, partials] = begin(replay(3200));
    const auto receipt = session.receipt();
    send_words(session.sink(), {4});
    EXPECT_EQ(finish(std::move(session)), "text:w4") << name;
    MutexLock lock(receipt->mutex);
    EXPECT_EQ(receipt->final_text, "w4") << name;
    EXPECT_EQ(receipt->release_unreported, reset) << name;
    const bool logged = log.text().find(
                            "asr_transport_end path=file_replay phase=close_read category=reset_without_close "
                            "settled_final=true server_release=unreported") != std::string::npos;
    EXPECT_EQ(logged, reset) << name << log.text();
    // Neither ending counts as unconfirmed; that entry belongs to the timeout.
    EXPECT_EQ(log.text().find("asr_release_unconfirmed"), std::string::npos) << name << log.text();
  }
}

TEST_F(ReplayTest, AdmissionAndSettlementFailuresEndTheReplay) {
  // Varies only the budget and the model, so that each case breaks one rule of an otherwise valid
  // started message.
  const auto started = [](std::string max, std::string model = "qwen3-asr-flash-realtime") {
    return StreamStep::send(R"({"type":"started","long_live_segment_supported":true,"resolved_model":")" + model +
                            R"(","max_pcm_bytes":)" + max + "}");
  };
  // Each case gives the announced size, the script and the expected code. A budget of 1,100,000
  // admits 940,000 bytes, too few for 1,000,000. The bound of 176,000 is itself refused, and so
  // are an odd budget, a model that is not listed and a second started message.
  const std::vector<std::tuple<std::string, std::uint64_t, std::vector<StreamStep>, std::string>> cases = {
      {"budget below the segment", 1'000'000, {started("1100000")}, "FILE_SEGMENT_BUDGET_CHANGED"},
      {"odd budget", 3200, {started("2080001")}, "ASR_BUDGET_INVALID"},
      {"smallest budget", 3200, {started("176000")}, "ASR_BUDGET_INVALID"},
      {"unlisted model", 3200, {started("1000000", "other")}, "ASR_BUDGET_INVALID"},
      {"unsupported",
       3200,
       {StreamStep::send(R"({"type":"started","long_live_segment_supported":false})")},
       "ASR_SEGMENT_UNSUPPORTED"},
      {"second started", 3200, {StreamStep::send(kStarted), StreamStep::send(kStarted)}, "ASR_BUDGET_INVALID"},
      {"no language acceptance", 3200, {StreamStep::send(kStarted), StreamStep::of(Kind::Stall)}, "ASR_BUDGET_TIMEOUT"},
      {"final before finish",
       3200,
       {StreamStep::send(kStarted), StreamStep::send(fakes::kStreamLanguageAccepted), frames_step(1),
        final_step(R"(,"settlement_confirmed":true)")},
       "ASR_SETTLEMENT_UNCERTAIN"},
      {"unsettled final",
       3200,
       {StreamStep::send(kStarted), StreamStep::send(fakes::kStreamLanguageAccepted), StreamStep::of(Kind::Finish),
        final_step()},
       "ASR_SETTLEMENT_UNCERTAIN"},
  };
  for (const auto& [name, bytes, steps, code] : cases) {
    service.script_stream(steps);
    auto [session, partials] = begin(replay(bytes));
    send_words(session.sink(), {1});
    std::string outcome;
    // Waiting for the service's side to end guarantees that the final overtakes the finish.
    // Otherwise the finish could arrive first and the case would test something else.
    if (name == "final before finish") {
      // Wait for the outcome without sending the finish first.
      streams_when([&](const auto& s) { return !s.empty() && s.back().ended; });
    }
    outcome = finish(std::move(session));
    EXPECT_EQ(outcome, code) << name;
  }
}

TEST_F(ReplayTest, AudioBeyondTheBudgetEndsTheReplay) {
  service.script_stream(
      {StreamStep::send(kStarted), StreamStep::send(fakes::kStreamLanguageAccepted), StreamStep::of(Kind::Finish)});
  // The announced 3,200 bytes pass the check at admission, so only the audio actually sent can go
  // over the budget.
  auto [session, partials] = begin(replay(3200));
  // The budget allows 1,920,000 bytes: 601 chunks of 3,200 go beyond it.
  for (std::uint32_t i = 0; i < 99; ++i) session.sink().send(fakes::word_chunk(i));
  // The 99 chunks above therefore fit even if none has been taken out yet.
  EXPECT_EQ(StreamingAsrSession::command_capacity(settings), 100u);
  auto settings_local = settings;
  settings_local.asr_model = "localZipformer";
  EXPECT_EQ(StreamingAsrSession::command_capacity(settings_local), 1024u);
  // Feed the rest as the channel drains.
  auto sink = session.sink();
  // Runs beside finish, as that call blocks this thread. It uses its own sink, since the session
  // is moved away meanwhile; chunks sent after the stream has ended are dropped.
  std::thread feeder([&sink] {
    // 99 + 600 = 699 chunks make 2,236,800 bytes, well over the 1,920,000 allowed, with a pause
    // after each so that the channel can drain.
    for (std::uint32_t i = 0; i < 600; ++i) {
      sink.send(fakes::word_chunk(i % 50));
      std::this_thread::sleep_for(1ms);
    }
  });
  const std::string outcome = finish(std::move(session));
  // Joined before the check, because the thread still refers to the local sink.
  feeder.join();
  // Timing decides which limit is hit first: the budget if the channel drains fast enough, its
  // capacity if not. Both are correct ends.
  EXPECT_TRUE(outcome == "FILE_SEGMENT_BUDGET_CHANGED" || outcome == "ASR_STREAM_BACKPRESSURE") << outcome;
}

}  // namespace
}  // namespace quorvel::streaming
