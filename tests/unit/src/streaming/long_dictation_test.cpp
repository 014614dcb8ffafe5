// The sealed audio queue of a dictation, the merge of segment texts and the segment lengths.
#include "src/streaming/long_dictation.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/failure.hpp"
#include "src/runtime/runtime.hpp"
#include "src/streaming/long_session.hpp"

namespace quorvel::long_dictation {
namespace {

namespace asio = boost::asio;

// One repeated byte value lets a test tell from a piece's first byte which chunk it came from.
// Sizes should be even unless the failure is wanted.
std::vector<std::uint8_t> chunk_of(std::size_t size, std::uint8_t value) {
  return std::vector<std::uint8_t>(size, value);
}

// The other fields are the same filler in each segment, so only the texts can make a difference to
// the merge.
std::vector<long_tasks::ConfirmedSegment> texts(std::vector<std::string> list) {
  std::vector<long_tasks::ConfirmedSegment> out;
  for (auto& text : list) out.push_back(long_tasks::ConfirmedSegment{0, 0, "m", std::move(text)});
  return out;
}

TEST(MergeSegments, DropsTheOverlapOnlyWhereNoWordIsCut) {
  // Texts are trimmed, then the end of the merged text is matched against the start of the next.
  // "world" is shared and kept once, while "bc" in "abc" and "bcd" would cut words, so a line feed
  // joins them. In the long row the only overlap is the 135 characters from the first y on; it
  // starts right after x, inside a word, so it is not dropped. A blank second text still leaves
  // its line feed.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"hello world", "world again"}, "hello world again"},
      {{"abc", "bcd"}, "abc\nbcd"},
      {{"今天天气", "天气很好"}, "今天天气很好"},
      {{"ab", "b c"}, "ab\nb c"},
      {{"foo bar", "bar"}, "foo bar"},
      {{"foo", "   "}, "foo\n"},
      {{"  one two  ", "\ttwo three\n"}, "one two three"},
      {{"x" + std::string(130, 'y') + " tail", std::string(130, 'y') + " tail more"},
       "x" + std::string(130, 'y') + " tail\n" + std::string(130, 'y') + " tail more"},
      {{}, ""},
  };
  // Labelled by size because the table contains an empty list, on which front() or back() would be
  // undefined.
  for (const auto& [list, merged] : cases) EXPECT_EQ(merge_segments(texts(list)), merged) << list.size();
}

TEST(MergeSegments, RepeatsEmptiesAndMixedScripts) {
  // In "go go go" with "go go stop" the overlap is "go go"; it begins after a blank and ends
  // before one, so only " stop" is added. Chinese characters next to Latin letters count as a word
  // edge, which is why "Python" can be shared without a blank on either side.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      // An overlap that occurs twice: the longest one wins, the earlier copy stays.
      {{"w1 w2 w1 w2", "w1 w2 w3"}, "w1 w2 w1 w2 w3"},
      {{"go go go", "go go stop"}, "go go go stop"},
      {{"a b", "a b", "a b c"}, "a b c"},  // a whole repeat adds nothing, then only the new word
      // Empty segments: nothing at the start, a line feed between texts.
      {{"", "abc"}, "abc"},
      {{"", ""}, ""},
      {{"abc", "", "def"}, "abc\n\ndef"},
      {{" \t", "abc", "  "}, "abc\n"},
      // Chinese and English: only ASCII letters and digits are word characters.
      {{"今天我们讨论 API design", "API design 的细节"}, "今天我们讨论 API design 的细节"},
      {{"我爱Python", "Python很好"}, "我爱Python很好"},
      {{"我用 Python", "thon 写代码"}, "我用 Python\nthon 写代码"},  // would cut "Python"
      {{"版本 v2", "v21 发布"}, "版本 v2\nv21 发布"},                // would cut "v21"
      {{"今天😀好", "😀好天"}, "今天😀好天"},                        // characters, not bytes
      {{"会议 ok", "ok 结束"}, "会议 ok 结束"},
  };
  // No list in this table is empty, so back() is valid as the label.
  for (const auto& [list, merged] : cases) EXPECT_EQ(merge_segments(texts(list)), merged) << list.back();
}

// An unknown code, a code that is not a string and a reply that is not an object all fall back to
// UPSTREAM_FAILED, so text from the server is not passed on as a code.
TEST(ResponseError, TakesOnlyAllowListedCodes) {
  EXPECT_EQ(response_error(json::Value::parse(R"({"code":"ASR_DEVICE_BUSY"})")), "ASR_DEVICE_BUSY");
  EXPECT_EQ(response_error(json::Value::parse(R"({"code":"NEW_THING"})")), "UPSTREAM_FAILED");
  EXPECT_EQ(response_error(json::Value::parse(R"({"code":3})")), "UPSTREAM_FAILED");
  EXPECT_EQ(response_error(json::Value::parse("[]")), "UPSTREAM_FAILED");
}

TEST(FileSegmentBytes, FollowsTheRouteOfTheSpeechModel) {
  // Builds settings with a single provider p1 and selects it through "custom:p1"; the cases below
  // then break that link.
  const auto with = [](std::string protocol, std::string model) {
    settings::DictationSettings s;
    settings::Provider provider;
    provider.id = "p1";
    provider.protocol = std::move(protocol);
    provider.model = std::move(model);
    s.speech_providers.push_back(provider);
    s.asr_model = "custom:p1";
    return s;
  };
  settings::DictationSettings local;
  local.asr_model = "localZipformer";
  settings::DictationSettings removed = with("openAiTranscriptions", "whisper-1");
  // Selects p2 while only p1 is listed, as after deleting a provider that is still chosen.
  removed.asr_model = "custom:p2";
  settings::DictationSettings bare = with("openAiTranscriptions", "whisper-1");
  bare.asr_model = "custom:";
  settings::DictationSettings service;
  service.asr_model = "qwen3-asr-flash-realtime";
  // The protocol alone does not settle the length: under dashscopeRealtime, fun-asr gets 7680000
  // bytes but fun-asr-realtime 5600000. A selection that leads to no provider, and a service model
  // such as qwen3-asr-flash-realtime, give no length.
  const std::vector<std::pair<settings::DictationSettings, std::optional<std::uint64_t>>> cases = {
      {local, 3'840'000},
      {with("dashscopeRealtime", "fun-asr"), 7'680'000},
      {with("dashscopeRealtime", "fun-asr-realtime"), 5'600'000},
      {with("openAiMultimodalChat", "gpt-4o-audio"), 5'600'000},
      {with("openAiTranscriptions", "whisper-1"), 7'680'000},
      {removed, std::nullopt},
      {bare, std::nullopt},
      {service, std::nullopt},
  };
  for (const auto& [s, bytes] : cases) EXPECT_EQ(streaming::file_segment_bytes(s), bytes) << s.asr_model;
}

// Member order matters: the input is opened on the job, so the job must be built first. Members
// are destroyed in reverse, which lets go of the fixture's handle on the input before the job and
// the runtime.
class InputTest : public ::testing::Test {
 protected:
  runtime::Runtime runtime{runtime::RuntimeLimits{1, {}}};
  long_tasks::Job job = long_tasks::Job::create(std::nullopt, settings::DictationSettings{});
  std::shared_ptr<Input> input = Input::open(job);

  // The next piece, "end", or the failure's code.
  std::string next() {
    // Runs the read as a coroutine on the runtime and blocks the test thread until it ends. The
    // captured copy of the shared pointer keeps the input alive meanwhile. A piece reads as
    // position:size:first byte, for example "0:3200:1".
    auto task = runtime.spawn([input = input]() -> asio::awaitable<std::string> {
      try {
        auto piece = co_await input->next();
        if (!piece) co_return "end";
        co_return std::to_string(piece->position) + ":" + std::to_string(piece->bytes.size()) + ":" +
            std::to_string(piece->bytes.empty() ? 0 : piece->bytes.front());
      } catch (const Failure& failure) { co_return failure.code(); }
    });
    return task.join_blocking();
  }
};

TEST_F(InputTest, HandsOutSealedChunksInOrderAndDrainsAfterClose) {
  input->push(chunk_of(3200, 1));
  input->push({});  // dropped
  input->push(chunk_of(1600, 2));
  EXPECT_EQ(input->buffered(), 4800u);
  input->inspect_queue([](const std::deque<Frame>& queue) {
    ASSERT_EQ(queue.size(), 2u);
    // The sealed form is the plain audio plus the authentication tag, with no padding.
    EXPECT_EQ(queue[0].sealed.size(), 3200u + storage::kAesGcmTagBytes);
    // Not the plain audio: sixteen ciphertext bytes all equal to the plain byte would be a 2^-128 chance.
    EXPECT_LT(std::count(queue[0].sealed.begin(), queue[0].sealed.begin() + 16, std::uint8_t{1}), 16);
    // AES-GCM loses its protection when a nonce is used twice under one key, so frames must not
    // share one.
    EXPECT_NE(queue[0].nonce, queue[1].nonce);
  });
  EXPECT_EQ(next(), "0:3200:1");
  input->close();
  input->push(chunk_of(3200, 3));  // after the close: dropped
  // Closing stops new audio but not the draining: the second chunk, at byte 3200, is still handed
  // out before "end".
  EXPECT_EQ(next(), "3200:1600:2");
  EXPECT_EQ(next(), "end");
  EXPECT_EQ(input->buffered(), 0u);
  // The position counts bytes taken in, 3200 + 1600, and does not fall when they are read; the
  // empty chunk and the one pushed after the close add nothing.
  EXPECT_EQ(input->position(), 4800u);
}

TEST_F(InputTest, AWaitingConsumerIsWokenByAPush) {
  auto task = runtime.spawn([input = input]() -> asio::awaitable<std::uint64_t> {
    auto piece = co_await input->next();
    co_return piece ? piece->bytes.size() : 0;
  });
  // The consumer may already be waiting or may not have started yet; both orders must give 640. A
  // read that ended without a piece would give 0.
  input->push(chunk_of(640, 9));
  EXPECT_EQ(task.join_blocking(), 640u);
}

TEST_F(InputTest, AnOddChunkFailsTheDictationAndMarksTheJournal) {
  input->push(chunk_of(3200, 1));
  // An odd length fails the dictation, yet its bytes are still counted: 3200 + 3199 = 6399 in both
  // the journal and the position.
  input->push(chunk_of(3199, 1));
  EXPECT_EQ(input->error(), "ASR_CACHE_EXHAUSTED");
  EXPECT_EQ(job.record().phase, "failed");
  EXPECT_EQ(job.record().captured, 6399u);
  input->push(chunk_of(3200, 1));  // dropped
  EXPECT_EQ(input->position(), 6399u);
  // The failure takes precedence over the intact first chunk, which is no longer handed out.
  EXPECT_EQ(next(), "ASR_CACHE_EXHAUSTED");
}

TEST_F(InputTest, MoreThanAMinuteWaitingFailsTheDictation) {
  // 600 chunks of 3200 bytes are 1920000, exactly the limit, and that much is allowed.
  for (int i = 0; i < 600; ++i) input->push(chunk_of(3200, 1));
  EXPECT_EQ(input->buffered(), kWaitingLimit);
  EXPECT_EQ(input->error(), std::nullopt);
  // Two bytes are the smallest even chunk, so the failure comes from the limit and not from an odd
  // length.
  input->push(chunk_of(2, 1));
  EXPECT_EQ(input->error(), "ASR_CACHE_EXHAUSTED");
  EXPECT_EQ(input->position(), kWaitingLimit + 2);
}

TEST_F(InputTest, AFrameThatDoesNotAuthenticateFails) {
  input->push(chunk_of(3200, 1));
  // Flipping one bit of the ciphertext makes the tag check fail, so the read gives a code instead
  // of damaged audio.
  input->inspect_queue([](std::deque<Frame>& queue) { queue.front().sealed[10] ^= 0x01; });
  EXPECT_EQ(next(), "TEMP_AUDIO_AUTHENTICATION_FAILED");

  input->push(chunk_of(3200, 1));
  input->inspect_queue([](std::deque<Frame>& queue) { queue.front().position += 2; });  // moved: wrong associated data
  EXPECT_EQ(next(), "TEMP_AUDIO_AUTHENTICATION_FAILED");
}

}  // namespace
}  // namespace quorvel::long_dictation
