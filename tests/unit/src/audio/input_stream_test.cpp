/*
 * Tests the path of microphone data from raw device bytes to the level meter and the encoder.
 * Samples of each accepted format become floats, frames are mixed down to one clamped channel, and
 * the data callback passes the result to the shared level and buffer until the recording is
 * closed. The callback tests use a real protected audio writer in a test store, since the buffer
 * needs a sink before it can take samples. The last test covers formats that are refused before a
 * stream is built.
 */
#include "src/audio/input_stream.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "src/platform/file_audio_host.hpp"
#include "tests/support/failure_of.hpp"
#include "tests/support/store_fixture.hpp"

namespace quorvel::audio {
namespace {

using platform::SampleFormat;

// Lays the samples out back to back in the machine's own byte order, which is the form downmix and
// the callback read.
template <class T>
std::vector<std::uint8_t> bytes_of(std::initializer_list<T> values) {
  std::vector<std::uint8_t> out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.begin(), out.size());
  return out;
}

// T must have the width of the format, because the conversion gets a bare pointer and takes the
// sample size from the format alone.
template <class T>
float converted(SampleFormat format, T value) {
  std::uint8_t raw[sizeof(T)];
  std::memcpy(raw, &value, sizeof(T));
  return sample_to_f32(format, raw);
}

// Signed values are divided by half their range, and unsigned values are first shifted down by
// their midpoint: u8 255 gives (255 - 128) / 128 = 127/128. The top value therefore stays just
// below 1.0 where a float can still show the difference. Float input is passed on unscaled and
// unclamped, so 1.5 stays 1.5.
TEST(SampleConversion, EveryAcceptedFormatMapsItsRangeOntoMinusOneToOne) {
  struct Case {
    const char* what;
    float got;
    float expected;
  };
  const Case cases[] = {
      {"i8 min", converted<std::int8_t>(SampleFormat::I8, -128), -1.0f},
      {"i8 max", converted<std::int8_t>(SampleFormat::I8, 127), 127.0f / 128.0f},
      {"i8 zero", converted<std::int8_t>(SampleFormat::I8, 0), 0.0f},
      {"i16 min", converted<std::int16_t>(SampleFormat::I16, -32768), -1.0f},
      {"i16 max", converted<std::int16_t>(SampleFormat::I16, 32767), 32767.0f / 32768.0f},
      {"i16 half", converted<std::int16_t>(SampleFormat::I16, 16384), 0.5f},
      {"i32 min", converted<std::int32_t>(SampleFormat::I32, std::numeric_limits<std::int32_t>::min()), -1.0f},
      // The largest 32-bit value rounds to 2^31 as an f32, so it reaches 1.0.
      {"i32 max", converted<std::int32_t>(SampleFormat::I32, std::numeric_limits<std::int32_t>::max()), 1.0f},
      {"i32 quarter", converted<std::int32_t>(SampleFormat::I32, 1 << 29), 0.25f},
      {"i64 min", converted<std::int64_t>(SampleFormat::I64, std::numeric_limits<std::int64_t>::min()), -1.0f},
      {"i64 half", converted<std::int64_t>(SampleFormat::I64, std::int64_t{1} << 62), 0.5f},
      {"u8 min", converted<std::uint8_t>(SampleFormat::U8, 0), -1.0f},
      {"u8 middle", converted<std::uint8_t>(SampleFormat::U8, 128), 0.0f},
      {"u8 max", converted<std::uint8_t>(SampleFormat::U8, 255), 127.0f / 128.0f},
      {"u16 min", converted<std::uint16_t>(SampleFormat::U16, 0), -1.0f},
      {"u16 middle", converted<std::uint16_t>(SampleFormat::U16, 32768), 0.0f},
      {"u16 max", converted<std::uint16_t>(SampleFormat::U16, 65535), 32767.0f / 32768.0f},
      {"u32 min", converted<std::uint32_t>(SampleFormat::U32, 0), -1.0f},
      {"u32 middle", converted<std::uint32_t>(SampleFormat::U32, 1u << 31), 0.0f},
      {"u64 min", converted<std::uint64_t>(SampleFormat::U64, 0), -1.0f},
      {"u64 middle", converted<std::uint64_t>(SampleFormat::U64, std::uint64_t{1} << 63), 0.0f},
      {"f32 beyond full scale", converted<float>(SampleFormat::F32, 1.5f), 1.5f},
      {"f64 rounded", converted<double>(SampleFormat::F64, 0.1), 0.1f},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

TEST(SampleConversion, StereoIsTheMeanOfLeftAndRightAndAPartialFrameIsIgnored) {
  // The first frame is (0.5 - 0.5) / 2 = 0 and the second (0.25 + 0.25) / 2 = 0.25. The fifth
  // sample has no right channel and is dropped.
  const auto mono = downmix(SampleFormat::I16, 2, bytes_of<std::int16_t>({16384, -16384, 8192, 8192, 12345}));
  EXPECT_EQ(mono, (std::vector<float>{0.0f, 0.25f}));
}

TEST(SampleConversion, TheMonoValueIsClampedButANaNStays) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The means are 1.5, -1.5 and NaN. The first two are clamped to 1 and -1, after mixing and not
  // per channel.
  const auto mono = downmix(SampleFormat::F32, 2, bytes_of<float>({1.5f, 1.5f, -3.0f, 0.0f, nan, 0.0f}));
  ASSERT_EQ(mono.size(), 3u);
  EXPECT_EQ(mono[0], 1.0f);
  EXPECT_EQ(mono[1], -1.0f);
  // NaN is unequal to itself, so this value needs isnan and the whole vector cannot be compared at
  // once.
  EXPECT_TRUE(std::isnan(mono[2]));
}

class DataCallbackTest : public quorvel::testing::StoreTest {
 protected:
  // Builds what a callback shares with the recorder. The writer and the receiving end of the
  // channel are stored in the fixture, so they outlive this call and last as long as the test.
  StreamShares shares(std::uint32_t rate) {
    auto created = protected_audio::ProtectedAudioWriter::create_with_limit(kChunkBytes * 10, dirs(), *credentials);
    writer.emplace(std::move(created.writer));
    auto [sender, receiver] = runtime::unbounded_channel<RecorderEvent>();
    events = std::move(receiver);
    auto signals = std::make_shared<CaptureSignals>(std::move(sender));
    auto buffer = std::make_shared<CaptureBuffer>(rate);
    commit_capture(*buffer, kChunkBytes * 10, std::move(created.sink), nullptr, *signals);
    return StreamShares{std::move(buffer), std::move(signals), std::make_shared<LevelCell>()};
  }

  std::optional<protected_audio::ProtectedAudioWriter> writer;
  runtime::Receiver<RecorderEvent> events;
};

TEST_F(DataCallbackTest, AfterTheRecordingClosedBuffersChangeNeitherLevelNorEncoder) {
  // The metering window of 533 frames at 16,000 Hz is about a thirtieth of a second. The same time
  // at a rate of 30 is one frame, so these few loud samples would move the level if they were
  // metered.
  const StreamShares s = shares(30);
  const platform::InputConfig config{30, 1, SampleFormat::F32};
  auto callback = make_data_callback(config, s);
  // Closing comes after the callback is made, so the callback has to look at the signal for each
  // buffer and not just once at the start.
  s.signals->close();
  callback(bytes_of<float>({1.0f, 1.0f, 1.0f, 1.0f}));
  EXPECT_EQ(s.level->load(), 0.0f);
  MutexLock lock(s.buffer->mutex);
  EXPECT_EQ(s.buffer->encoder.pending_samples(), 0u);
}

TEST_F(DataCallbackTest, EachBufferIsMeteredAndEncoded) {
  const StreamShares s = shares(16'000);
  const platform::InputConfig config{16'000, 2, SampleFormat::I16};
  auto callback = make_data_callback(config, s);
  // 600 stereo frames are 1,200 samples or 2,400 bytes. They cover one window of 533 and leave 67
  // frames over.
  std::vector<std::int16_t> loud(2 * 600, 32767);
  std::vector<std::uint8_t> raw(loud.size() * 2);
  std::memcpy(raw.data(), loud.data(), raw.size());
  callback(raw);
  EXPECT_NEAR(s.level->load(), 0.65f, 1e-4);  // one full window of 533 frames
  MutexLock lock(s.buffer->mutex);
  // The encoder counts mono samples, so two channels of 600 give 600 and not 1,200.
  EXPECT_EQ(s.buffer->encoder.pending_samples(), 600u);
}

TEST(BuildStream, TwentyFourBitFormatsAreRefusedBeforeTheHostIsAsked) {
  platform::FileAudioHost host;
  for (const auto format : {SampleFormat::I24, SampleFormat::U24}) {
    // The host does offer the device in the 24-bit format, so the refusal comes from build_stream
    // and not from a missing device.
    host.add(
        platform::FileInput{.key = "mic", .uid = "mic", .name = "Mic", .config = {48'000, 1, format}, .manual = true});
    StreamShares s{std::make_shared<CaptureBuffer>(48'000), std::make_shared<CaptureSignals>(),
                   std::make_shared<LevelCell>()};
    const platform::AudioDevice device{"mic", "mic", "Mic", true};
    EXPECT_EQ(quorvel::testing::code_of([&] {
                (void)build_stream(host, device, {48'000, 1, format}, s);
              }),
              "UNSUPPORTED_MICROPHONE_FORMAT");
  }
  // The count is taken after both formats and shows that neither attempt reached the host.
  EXPECT_EQ(host.streams_built("mic"), 0u);
}

}  // namespace
}  // namespace quorvel::audio
