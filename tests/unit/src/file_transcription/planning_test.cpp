/*
 * Checks how decoded audio is cut into overlapping segments and how their texts are joined again.
 * The settings give a plan model, and the plan model gives a target and a maximum length.
 * plan_segments_from walks the file with those, cuts at the quietest 320-sample frame near the
 * target and starts the next segment 8,000 samples earlier. read_samples fetches the bytes of a
 * span, and ordered_merge removes text that the overlap repeated.
 */
#include "src/file_transcription/planning.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "src/settings/selection.hpp"
#include "tests/support/failure_of.hpp"
#include "tests/support/file_task_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel::file_transcription {
namespace {

namespace fs = std::filesystem;
using testing::segment;
using testing::write_pcm;
using Span = std::pair<std::uint64_t, std::uint64_t>;

constexpr std::int16_t kLoud = 12'000;

std::vector<Span> spans(const std::vector<Segment>& plan) {
  std::vector<Span> out;
  for (const auto& s : plan) out.emplace_back(s.start, s.end);
  return out;
}

// Lists the provider and also selects it, so the plan model has to be worked out from its protocol
// and model name.
settings::DictationSettings custom(std::string_view protocol, std::string model, std::string url) {
  settings::Provider provider;
  provider.id = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
  provider.name = "Mine";
  provider.base_url = std::move(url);
  provider.model = std::move(model);
  provider.timeout_seconds = 30;
  provider.protocol = std::string(protocol);
  settings::DictationSettings settings;
  settings.speech_providers = {provider};
  settings.asr_model = settings::custom_model(provider.id);
  return settings;
}

TEST(SegmentPlanModel, FromTheRouteAndItsLengths) {
  namespace protocol = settings::protocol;
  struct Case {
    settings::DictationSettings settings;
    const char* plan_model;
    SegmentLengths lengths;
  };
  settings::DictationSettings managed;
  managed.asr_model = "managed-default";
  settings::DictationSettings qwen;
  qwen.asr_model = "qwen3-asr-flash-realtime";
  settings::DictationSettings fun;
  fun.asr_model = "fun-asr-realtime";
  settings::DictationSettings upload;
  upload.asr_model = "qwen-audio-3.0-asr-flash-streaming";
  settings::DictationSettings local;
  local.asr_model = "localZipformer";
  settings::DictationSettings unknown;
  unknown.asr_model = "custom:nobody";
  // A realtime provider gets the fun-asr lengths when its model is exactly fun-asr; fun-asr-2 and
  // Fun-ASR do not match. A transcription provider and an unknown id keep the selected text as
  // their plan model and get the default lengths, 4,560,000 and 4,800,000.
  const Case cases[] = {
      {managed, "managed-default", {960'000, 960'000}},
      {qwen, "qwen3-asr-flash-realtime", {960'000, 960'000}},
      {fun, "fun-asr-realtime", {3'840'000, 3'840'000}},
      {upload, "qwen-audio-3.0-asr-flash-streaming", {3'669'969, 3'749'969}},
      {custom(protocol::kOpenAiMultimodalChat, "qwen3.8-omni-flash", "https://a.example.com"),
       "multimodal",
       {2'800'000, 2'880'000}},
      {custom(protocol::kDashscopeRealtime, "fun-asr", "wss://a.example.com"),
       "fun-asr-realtime",
       {3'840'000, 3'840'000}},
      {custom(protocol::kDashscopeRealtime, "fun-asr-2", "wss://a.example.com"),
       "custom-realtime-audio",
       {2'800'000, 2'880'000}},
      {custom(protocol::kDashscopeRealtime, "Fun-ASR", "wss://a.example.com"),
       "custom-realtime-audio",
       {2'800'000, 2'880'000}},
      {custom(protocol::kOpenAiTranscriptions, "whisper-1", "https://a.example.com"),
       "custom:1b4e28ba-2fa1-11d2-883f-0016d3cca427",
       {4'560'000, 4'800'000}},
      {local, "localZipformer", {4'560'000, 4'800'000}},
      {unknown, "custom:nobody", {4'560'000, 4'800'000}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(segment_plan_model(c.settings), c.plan_model) << c.settings.asr_model;
    // The lengths are looked up by the expected name, so a wrong plan model does not hide a wrong
    // length.
    const SegmentLengths lengths = segment_lengths(c.plan_model);
    EXPECT_EQ(lengths.target, c.lengths.target) << c.plan_model;
    EXPECT_EQ(lengths.maximum, c.lengths.maximum) << c.plan_model;
  }
}

class Planning : public ::testing::Test {
 protected:
  // The counter numbers the files, so one test can make several recordings without overwriting an
  // earlier one.
  fs::path audio(std::uint64_t samples, const std::function<std::int16_t(std::uint64_t)>& sample) {
    const fs::path path = folder.path() / ("audio" + std::to_string(++files) + ".pcm");
    write_pcm(path, samples, sample);
    return path;
  }
  fs::path silent(std::uint64_t samples) {
    return audio(samples, [](std::uint64_t) { return std::int16_t{0}; });
  }
  std::string code(const fs::path& path, std::string_view plan_model = "localZipformer", std::uint64_t start = 0) {
    return quorvel::testing::code_of([&] { plan_segments_from(path, plan_model, start); });
  }

  quorvel::testing::TempDir folder;
  int files = 0;
};

TEST_F(Planning, FiveMinutesIsOneSegmentAndOneSampleMoreIsTwo) {
  EXPECT_EQ(spans(plan_segments_from(silent(4'800'000), "localZipformer", 0)), (std::vector<Span>{{0, 4'800'000}}));
  // One sample over the maximum forces a cut. In silence all frames tie and the first one of the
  // window wins, so the cut is at 4,480,000 and the next segment starts at 4,480,000 - 8,000 =
  // 4,472,000, half a second back.
  EXPECT_EQ(spans(plan_segments_from(silent(4'800'001), "localZipformer", 0)),
            (std::vector<Span>{{0, 4'480'000}, {4'472'000, 4'800'001}}));
  const auto plan = plan_segments_from(silent(10), "localZipformer", 0);
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0], segment(0, 10));  // a fresh plan: no text, no flags, no epoch
}

TEST_F(Planning, TheCutIsTheEarliestQuietestFrameOfTheWindow) {
  // The window of the default lengths is [4,480,000, 4,640,000): 500 frames of 320 samples.
  struct Case {
    const char* name;
    std::function<std::int16_t(std::uint64_t)> sample;
    std::uint64_t cut;
  };
  // from is included and to is not. Quiet ranges inside the window start on a frame boundary, such
  // as 4,600,000 = 4,480,000 + 375 * 320.
  const auto quiet_between = [](std::uint64_t from, std::uint64_t to, std::int16_t level = 0) {
    return [=](std::uint64_t n) { return n >= from && n < to ? level : kLoud; };
  };
  // The full-scale row sets a magnitude of 32,767 against 32,768, and the larger one does not fit
  // in int16_t, so loudness needs a wider type. In the last row the silence ends before the window
  // starts, so equally loud frames tie and the first one is taken.
  const Case cases[] = {
      {"a quiet frame inside", quiet_between(4'600'000, 4'600'320), 4'600'000},
      {"the last frame", quiet_between(4'639'680, 4'640'000), 4'639'680},
      {"two equally quiet frames",
       [](std::uint64_t n) {
         // The two frames lie 63 and 438 frames into the window, and the earlier one has to win.
         return (n >= 4'500'160 && n < 4'500'480) || (n >= 4'620'160 && n < 4'620'480) ? std::int16_t{0} : kLoud;
       },
       4'500'160},
      {"quieter but not silent, at full scale around it",
       [](std::uint64_t n) { return n >= 4'560'000 && n < 4'560'320 ? std::int16_t{32'767} : std::int16_t{-32'768}; },
       4'560'000},
      {"quiet outside the window is not seen", quiet_between(4'470'000, 4'479'999), 4'480'000},
  };
  for (const auto& c : cases) {
    const auto plan = spans(plan_segments_from(audio(4'800'001, c.sample), "localZipformer", 0));
    EXPECT_EQ(plan, (std::vector<Span>{{0, c.cut}, {c.cut - 8'000, 4'800'001}})) << c.name;
  }
}

TEST_F(Planning, ManagedSegmentsAreCutInTheirLastFiveSecondsAndOverlap) {
  EXPECT_EQ(spans(plan_segments_from(silent(960'000), "managed-default", 0)), (std::vector<Span>{{0, 960'000}}));
  // Noise whose quiet moments fall at uneven places.
  const fs::path path = audio(3'000'000, [](std::uint64_t n) {
    // A fixed multiply and shift gives repeatable noise from -10,000 to 9,999. The value becomes
    // signed before the subtraction, because an unsigned one would wrap below zero.
    return static_cast<std::int16_t>(static_cast<std::int64_t>(((n * 2'654'435'761u) >> 16) % 20'000) - 10'000);
  });
  const auto plan = plan_segments_from(path, "managed-default", 0);
  // A cut segment is shorter than 960,000 samples and the next starts 8,000 back, so three
  // segments end before 2,864,000 and a fourth is needed.
  ASSERT_GE(plan.size(), 4u);
  EXPECT_EQ(plan.front().start, 0u);
  EXPECT_EQ(plan.back().end, 3'000'000u);
  // The last segment is left out, since it takes whatever remains and does not end at a cut.
  for (std::size_t i = 0; i + 1 < plan.size(); ++i) {
    const std::uint64_t length = plan[i].end - plan[i].start;
    // Target and maximum are both 960,000 here, so the window stops at the maximum and holds 250
    // frames from 880,000 on.
    EXPECT_GE(length, 880'000u) << i;
    EXPECT_LT(length, 960'000u) << i;
    EXPECT_EQ((length - 880'000) % 320, 0u) << i;  // at a frame boundary of its window
    EXPECT_EQ(plan[i + 1].start, plan[i].end - 8'000) << i;
  }
  // Planning from a later start covers only the rest.
  const auto tail = plan_segments_from(path, "managed-default", plan[2].start);
  // The new plan has to match the old one from that point on, so cuts depend on the segment's
  // start and the audio, not on earlier segments.
  EXPECT_EQ(spans(tail), spans(std::vector<Segment>(plan.begin() + 2, plan.end())));
}

TEST_F(Planning, TwentyFourHoursIsTheLimit) {
  const fs::path limit = folder.path() / "day.pcm";
  std::ofstream(limit).close();
  // At two bytes a sample this is 1,382,400,000 samples, or 86,400 seconds at 16,000 a second.
  fs::resize_file(limit, 2'764'800'000);  // a sparse file: silence
  const auto plan = plan_segments_from(limit, "managed-default", 0);
  EXPECT_EQ(plan.back().end, 1'382'400'000u);
  // The last segment starts at 1,585 * 872,000 = 1,382,120,000 and holds the remaining 280,000
  // samples.
  EXPECT_EQ(plan.size(), 1'586u);  // each cut at its window's start: 872,000 samples a step
  // Two more bytes are one sample over the limit.
  fs::resize_file(limit, 2'764'800'002);
  EXPECT_EQ(code(limit), "FILE_DURATION_EXCEEDED");
}

TEST_F(Planning, Failures) {
  const fs::path odd = folder.path() / "odd.pcm";
  // Three bytes are not a whole number of 16-bit samples.
  std::ofstream(odd, std::ios::binary) << "abc";
  const fs::path empty = folder.path() / "empty.pcm";
  std::ofstream(empty, std::ios::binary).close();
  const fs::path ten = silent(10);
  EXPECT_EQ(code(odd), "FILE_DECODE_FAILED");
  EXPECT_EQ(code(empty), "FILE_DECODE_FAILED");
  EXPECT_EQ(code(folder.path() / "missing.pcm"), "FILE_UNREADABLE");
  // A start at the very end would leave an empty segment, so it fails like one past the end. For
  // ten samples, 9 is the last start that works.
  EXPECT_EQ(code(ten, "localZipformer", 10), "FILE_SEGMENT_BOUNDARY_INVALID");
  EXPECT_EQ(code(ten, "localZipformer", 11), "FILE_SEGMENT_BOUNDARY_INVALID");
  EXPECT_EQ(spans(plan_segments_from(ten, "localZipformer", 9)), (std::vector<Span>{{9, 10}}));
}

TEST_F(Planning, ReadSamplesGivesTheBytesOfTheSpan) {
  const fs::path path = audio(5'000'000, [](std::uint64_t n) { return static_cast<std::int16_t>(n % 30'000); });
  const auto bytes = read_samples(path, 4, 6);
  // Samples 4 and 5 come back with the low byte first.
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{4, 0, 5, 0}));
  // This is the longest span one read accepts; one sample more is refused below although the file
  // is long enough.
  EXPECT_EQ(read_samples(path, 0, 4'800'000).size(), 9'600'000u);
  const auto code_of = [&](std::uint64_t start, std::uint64_t end) {
    return quorvel::testing::code_of([&] { read_samples(path, start, end); });
  };
  EXPECT_EQ(code_of(6, 6), "FILE_SEGMENT_INVALID");
  EXPECT_EQ(code_of(7, 6), "FILE_SEGMENT_INVALID");
  EXPECT_EQ(code_of(0, 4'800'001), "FILE_SEGMENT_INVALID");
  // The span is valid in itself but runs one sample past the end of the file, which fails instead
  // of giving a short result.
  EXPECT_EQ(code_of(4'999'999, 5'000'001), "FILE_UNREADABLE");
  EXPECT_EQ(quorvel::testing::code_of([&] { read_samples(folder.path() / "none.pcm", 0, 1); }), "FILE_UNREADABLE");
}

std::vector<Segment> texts(std::vector<std::optional<std::string>> values) {
  std::vector<Segment> out;
  // The segments share one dummy span, since these tests are about the texts.
  for (auto& value : values) out.push_back(segment(0, 1, std::move(value)));
  return out;
}

TEST(OrderedMerge, DropsTheOverlapOnlyAtWordBoundaries) {
  struct Case {
    const char* output;
    const char* next;
    const char* merged;
  };
  // In the first row, world ends one text and starts the other with a space on its outer side in
  // both, so it is kept once. In worldwide the match stops inside a word, so both texts stay whole
  // with a line feed between them. Chinese text needs no spaces for a match, and the single letter
  // shared by a and a b is not dropped.
  const Case cases[] = {
      {"hello world", "world again", "hello world again"},
      {"hello world", "worldwide news", "hello world\nworldwide news"},
      {"abc de", "de fg", "abc de fg"},
      {"abcde", "de fg", "abcde\nde fg"},
      {"你好世界", "世界和平", "你好世界和平"},
      {"x yz", "yz", "x yz"},
      {"a", "a b", "a\na b"},
      {"ends with 12", "12 starts", "ends with 12 starts"},
      {"say 123", "23 more", "say 123\n23 more"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ordered_merge(texts({c.output, c.next})), c.merged) << c.output << "|" << c.next;
}

TEST(OrderedMerge, WhiteSpaceEmptyTextsAndTheWindow) {
  EXPECT_EQ(ordered_merge({}), "");
  EXPECT_EQ(ordered_merge(texts({"  \n", "\u3000"})), "");
  // Texts are trimmed and blank ones skipped before the comparison, so the two occurrences of two
  // meet across the blank segments.
  EXPECT_EQ(ordered_merge(texts({"  one two ", "", " \t", "\u3000two three\n"})), "one two three");
  // An overlap longer than the 120-character window is not found whole.
  const std::string long_run(130, 'x');
  // A match of 120 letters is followed by another x in the next text, which is no word boundary,
  // so nothing is dropped.
  EXPECT_EQ(ordered_merge(texts({"a " + long_run, long_run + " b"})), "a " + long_run + "\n" + long_run + " b");
  // With the space before them, 119 letters fill the window exactly, so the whole overlap and its
  // boundary are seen.
  const std::string within(119, 'y');
  EXPECT_EQ(ordered_merge(texts({"a " + within, within + " b"})), "a " + within + " b");
}

TEST(OrderedMerge, ASegmentWithoutTextFailsTheWholeMerge) {
  // An empty text is skipped, but a missing one means that the segment is unfinished, so no
  // partial result is given wherever the gap lies.
  EXPECT_EQ(quorvel::testing::code_of([] {
              ordered_merge(texts({"a", "b", std::nullopt}));
            }),
            "FILE_SEGMENT_INCOMPLETE");
  EXPECT_EQ(quorvel::testing::code_of([] { ordered_merge(texts({std::nullopt, "a"})); }), "FILE_SEGMENT_INCOMPLETE");
}

}  // namespace
}  // namespace quorvel::file_transcription
