/*
 * Drives Recorder and ArmedCapture with hand-delivered frames and checks both destinations of the
 * audio, the protected temporary recording and the live sink. Frames pass from the host's stream
 * through encoding into 3,200-byte chunks; the temporary file is filled by a writer thread, while
 * the live sink has its chunks by the time deliver() returns. Whatever ends a capture early sends
 * one event, and stop() then returns the recording or fails with a matching code. Tests set host
 * failures and writer limits before starting, because the environment is assembled at each start.
 */
#include "src/audio/recorder.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "src/platform/file_audio_host.hpp"
#include "tests/support/failure_of.hpp"
#include "tests/support/store_fixture.hpp"

namespace quorvel::audio {
namespace {

namespace fs = std::filesystem;
using platform::FileInput;
using platform::SampleFormat;
using quorvel::testing::code_of;

// 16 kHz mono 16-bit: output k is input frame k; the second frame brings the first two outputs.
constexpr platform::InputConfig kPlain{16'000, 1, SampleFormat::I16};

// Values climb by 37 per frame and wrap at 20,000, so none repeats within 20,000 frames and a lost
// or swapped chunk shows up in a comparison. Frame 0 with seed 1 is 1 - 10,000 = -9,999: the
// unsigned subtraction wraps, and the cast to 16 bits brings back the negative value.
std::vector<std::uint8_t> frames(std::size_t n, std::int16_t seed = 1) {
  std::vector<std::int16_t> samples(n);
  for (std::size_t k = 0; k < n; ++k) samples[k] = static_cast<std::int16_t>((k * 37 + seed) % 20'000 - 10'000);
  std::vector<std::uint8_t> out(n * 2);
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

// The first `n` frames of 16-bit input as the recorder writes them: scaled by 2^-15 on the way
// in and by 32,767 on the way out.
std::vector<std::uint8_t> encoded(const std::vector<std::uint8_t>& input, std::size_t n) {
  std::vector<std::int16_t> out(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::int16_t x;
    // Copying the two bytes avoids reading a 16-bit value through a byte pointer. `input` must
    // hold at least 2 × n bytes.
    std::memcpy(&x, input.data() + 2 * k, 2);
    out[k] = to_pcm16(static_cast<float>(x) / 32768.0f);
  }
  return pcm_bytes(out);
}

// What the live sink received, thread-safe.
struct LiveChunks {
  std::mutex mutex;
  std::vector<Chunk> chunks;
  std::uint64_t bytes = 0;
  // When false, each chunk is replaced by a blank one of the same length: sizes() and `bytes` stay
  // right, but joined() no longer returns the audio.
  bool keep = true;

  LiveSink sink() {
    // The sink captures `this`, so the LiveChunks object must outlive every recorder that was
    // given it.
    return [this](Chunk chunk) {
      std::lock_guard lock(mutex);
      // The size has to be added before the chunk is moved from.
      bytes += chunk.size();
      if (keep) chunks.push_back(std::move(chunk));
      else chunks.emplace_back(chunk.size());
    };
  }
  std::vector<std::size_t> sizes() {
    std::lock_guard lock(mutex);
    std::vector<std::size_t> out;
    for (const auto& chunk : chunks) out.push_back(chunk.size());
    return out;
  }
  std::vector<std::uint8_t> joined() {
    std::lock_guard lock(mutex);
    std::vector<std::uint8_t> out;
    for (const auto& chunk : chunks) out.insert(out.end(), chunk.begin(), chunk.end());
    return out;
  }
};

// Provides two 16 kHz microphones, of which "desk" is the default. The recorders are locals of the
// test bodies, so they are gone before the fixture's host and live sink are destroyed.
class RecorderTest : public quorvel::testing::StoreTest {
 protected:
  RecorderTest() {
    host->add(FileInput{.key = "desk", .uid = "desk-uid", .name = "Desk", .config = kPlain, .manual = true});
    host->add(FileInput{.key = "usb", .uid = "usb-uid", .name = "USB", .config = kPlain, .manual = true});
    host->set_default("desk");
  }

  // Built anew for each start, so a test must change `writer_limits` before it calls start().
  RecorderEnvironment environment() { return RecorderEnvironment{host, dirs(), credentials.get(), writer_limits}; }

  std::unique_ptr<Recorder> start(std::uint64_t limit = kDictationByteLimit,
                                  std::optional<std::string> microphone = std::nullopt) {
    // Every start gets its own channel and replaces `events`, so received() cannot mix in events
    // of an earlier recorder.
    auto [sender, receiver] = runtime::unbounded_channel<RecorderEvent>();
    events = std::move(receiver);
    return Recorder::start_with_limit(environment(), microphone, live.sink(), std::move(sender), limit);
  }

  std::vector<RecorderEvent> received() {
    // Drains the channel without waiting: a second call returns only what was sent after the
    // first.
    std::vector<RecorderEvent> out;
    while (auto event = events.try_receive()) out.push_back(*event);
    return out;
  }

  std::size_t temporary_files() const {
    const fs::path folder = protected_audio::folder(dirs());
    // Iterating a missing folder would throw, and the folder does not exist until a recording has
    // needed it.
    if (!fs::exists(folder)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }

  // Waits (generously) until the writer thread has created its file.
  bool temporary_file_appears() const {
    // Up to 2,000 waits of 10 ms, about 20 seconds, before the test gives up.
    for (int i = 0; i < 2'000 && temporary_files() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return temporary_files() == 1;
  }

  std::shared_ptr<platform::FileAudioHost> host = std::make_shared<platform::FileAudioHost>();
  protected_audio::WriterLimits writer_limits;
  LiveChunks live;
  runtime::Receiver<RecorderEvent> events;
};

TEST_F(RecorderTest, ChunksReachTheTemporaryRecordingAndTheLiveSinkAndStopFlushesTheRest) {
  auto recorder = start();
  // At 16 kHz 3,199 frames give 3,199 samples: one full chunk of 1,600 samples, and 1,599 left
  // over, which stop() flushes as 3,198 bytes.
  const auto audio = frames(3'199);
  ASSERT_TRUE(host->deliver("desk", audio));
  EXPECT_EQ(live.sizes(), std::vector<std::size_t>{3'200});
  const auto recording = recorder->stop();
  EXPECT_EQ(live.sizes(), (std::vector<std::size_t>{3'200, 3'198}));
  ASSERT_EQ(recording->bytes(), 6'398u);
  const auto wav = recording->read_wav();
  // The PCM data starts after the 44-byte WAV header.
  const std::vector<std::uint8_t> pcm(wav.begin() + 44, wav.end());
  EXPECT_EQ(pcm, encoded(audio, 3'199));
  EXPECT_EQ(live.joined(), pcm);
  EXPECT_TRUE(received().empty());
}

TEST_F(RecorderTest, StopWithNothingPendingSendsNoFinalChunk) {
  auto recorder = start();
  // Exactly one chunk's worth, so the encoder holds no remainder when stop() is called.
  ASSERT_TRUE(host->deliver("desk", frames(1'600)));
  EXPECT_EQ(recorder->stop()->bytes(), 3'200u);
  EXPECT_EQ(live.sizes(), std::vector<std::size_t>{3'200});
}

TEST_F(RecorderTest, ByteLimitCutsTheLastChunkForBothSinksAndEndsOnce) {
  struct Case {
    std::uint64_t limit;
    std::size_t chunks;
    std::size_t last;
  };
  writer_limits.queue_chunks = 20'000;  // the test delivers faster than real time
  // At 32,000 bytes per second, 3,000 full chunks are 9,600,000 bytes or 300 seconds, and 18,000
  // are 30 minutes. The third limit is no multiple of a chunk: 7,400 bytes make two full chunks
  // and one cut to 1,000.
  for (const auto c : {Case{kAssistantByteLimit, 3'000, 3'200}, Case{kDictationByteLimit, 18'000, 3'200},
                       Case{2 * 3'200 + 1'000, 3, 1'000}}) {
    live.chunks.clear();
    live.bytes = 0;
    live.keep = false;
    auto recorder = start(c.limit);
    const auto second = frames(16'000);
    // One more second than the limit holds.
    const std::uint64_t seconds = c.limit / 32'000 + 2;
    for (std::uint64_t s = 0; s < seconds; ++s) host->deliver("desk", second);
    // Delivery goes on past the limit, yet the event comes once and neither sink receives another
    // byte.
    EXPECT_EQ(received(), std::vector<RecorderEvent>{RecorderEvent::LimitReached}) << c.limit;
    const auto sizes = live.sizes();
    ASSERT_EQ(sizes.size(), c.chunks) << c.limit;
    EXPECT_EQ(sizes.back(), c.last) << c.limit;
    EXPECT_EQ(live.bytes, c.limit);
    EXPECT_EQ(recorder->stop()->bytes(), c.limit);
    EXPECT_EQ(live.bytes, c.limit);  // the limit event ended the recording: no final chunk
  }
}

TEST_F(RecorderTest, StopBeforeAnyOutputIsEmptyAudioAndLeavesNoFile) {
  auto recorder = start();
  host->deliver("desk", frames(1));  // the first frame gives no output
  EXPECT_EQ(code_of([&] { (void)recorder->stop(); }), "EMPTY_AUDIO");
  EXPECT_EQ(temporary_files(), 0u);
  EXPECT_TRUE(live.sizes().empty());
}

TEST_F(RecorderTest, TheConfiguredMicrophoneOrTheDefaultWithTheFallbackFlag) {
  struct Case {
    const char* what;
    std::optional<std::string> microphone;
    bool enumeration_fails;
    std::string device;
    bool fallback;
  };
  // The fallback flag tells a configured microphone that could not be used from a plain choice of
  // the default. An unreadable list does not fail the start, as the default device is queried
  // separately.
  const Case cases[] = {
      {"no microphone configured", std::nullopt, false, "desk", false},
      {"a present microphone", "coreaudio:usb-uid", false, "usb", false},
      {"a microphone that is gone", "coreaudio:gone", false, "desk", true},
      {"an id without the prefix", "usb-uid", false, "desk", true},
      {"an unreadable list", "coreaudio:usb-uid", true, "desk", true},
  };
  for (const auto& c : cases) {
    host->fail_enumeration(c.enumeration_fails);
    auto recorder = start(kDictationByteLimit, c.microphone);
    EXPECT_EQ(recorder->device().key, c.device) << c.what;
    EXPECT_EQ(recorder->microphone_fallback(), c.fallback) << c.what;
  }
}

TEST_F(RecorderTest, AnUnpluggedMicrophoneFallsBackOnTheNextStart) {
  // Removed before the start, so the configured identifier no longer matches a device and the
  // default takes over.
  host->remove("usb");
  auto recorder = start(kDictationByteLimit, "coreaudio:usb-uid");
  EXPECT_EQ(recorder->device().key, "desk");
  EXPECT_TRUE(recorder->microphone_fallback());
}

TEST_F(RecorderTest, NoDefaultInputDeviceIsMicrophoneUnavailable) {
  host->set_default(std::nullopt);
  EXPECT_EQ(code_of([&] { (void)start(); }), "MICROPHONE_UNAVAILABLE");
  // The default is put back so that the second failure can come only from the query itself. No
  // default and an unanswered query give the same code.
  host->set_default("desk");
  host->fail_default_query(true);
  EXPECT_EQ(code_of([&] { (void)start(); }), "MICROPHONE_UNAVAILABLE");
  EXPECT_EQ(temporary_files(), 0u);
}

// A manual device "m" in `config`, changed by `change`.
FileInput device_m(platform::InputConfig config, const std::function<void(FileInput&)>& change = {}) {
  FileInput input{.key = "m", .uid = "m", .name = "M", .config = config, .manual = true};
  if (change) change(input);
  return input;
}

TEST_F(RecorderTest, StartFailuresLeaveNothingBehind) {
  struct Case {
    const char* what;
    FileInput device;
    std::string code;
  };
  // Ordered by how far a start gets: reading the configuration, checking the sample format,
  // building the stream, starting it. Zero channels or a zero rate count as an unavailable
  // configuration.
  const Case cases[] = {
      {"configuration unreadable", device_m(kPlain, [](FileInput& d) { d.config_fails = true; }),
       "MICROPHONE_CONFIG_UNAVAILABLE"},
      {"no channels", device_m({16'000, 0, SampleFormat::I16}), "MICROPHONE_CONFIG_UNAVAILABLE"},
      {"no sample rate", device_m({0, 1, SampleFormat::I16}), "MICROPHONE_CONFIG_UNAVAILABLE"},
      {"24-bit signed", device_m({48'000, 2, SampleFormat::I24}), "UNSUPPORTED_MICROPHONE_FORMAT"},
      {"24-bit unsigned", device_m({48'000, 2, SampleFormat::U24}), "UNSUPPORTED_MICROPHONE_FORMAT"},
      {"stream refused", device_m(kPlain, [](FileInput& d) { d.build_failure = "busy"; }), "MICROPHONE_STREAM_FAILED"},
      {"start refused", device_m(kPlain, [](FileInput& d) { d.start_fails = true; }), "MICROPHONE_START_FAILED"},
  };
  for (const auto& c : cases) {
    // Every case uses the key "m", so the test relies on add() putting the new device in place of
    // the previous one.
    host->add(c.device);
    host->set_default("m");
    EXPECT_EQ(code_of([&] { (void)start(); }), c.code) << c.what;
    EXPECT_EQ(temporary_files(), 0u) << c.what;
    // Matters most for the refused start, where a stream has already been built and must be
    // released again.
    EXPECT_EQ(host->streams_alive("m"), 0u) << c.what;
  }
}

TEST_F(RecorderTest, AStreamThatCannotBeBuiltPassesOnThePlatformsDescription) {
  host->add(device_m(kPlain, [](FileInput& d) { d.build_failure = "Device busy"; }));
  host->set_default("m");
  // The platform's text follows the code after a colon, so the code stays readable at the front of
  // the message.
  EXPECT_EQ(quorvel::testing::message_of([&] { (void)start(); }), "MICROPHONE_STREAM_FAILED: Device busy");
}

TEST_F(RecorderTest, WithoutACachesFolderNoStreamIsBuilt) {
  auto [sender, receiver] = runtime::unbounded_channel<RecorderEvent>();
  // The missing folder is found before the microphone is opened, which is why no stream is counted
  // below. The null sink is never reached.
  RecorderEnvironment env{host, std::nullopt, credentials.get(), {}};
  EXPECT_EQ(code_of([&] { (void)Recorder::start_with_limit(env, std::nullopt, nullptr, std::move(sender), 3'200); }),
            "TEMP_AUDIO_DIRECTORY_UNAVAILABLE");
  EXPECT_EQ(host->streams_built("desk"), 0u);
}

TEST_F(RecorderTest, DeviceLossSendsOneEventAndStopFailsWithMicrophoneUnavailable) {
  auto recorder = start();
  // 4,000 frames make two full chunks and leave 800 samples pending. The loss discards those, so
  // the live count stays at 2.
  host->deliver("desk", frames(4'000));
  host->remove("desk");
  // The first cause wins: an error after the loss sends no second event and does not change the
  // code stop() fails with.
  host->raise("desk", platform::StreamError{platform::StreamErrorKind::Described, "later failure"});
  EXPECT_EQ(received(), std::vector<RecorderEvent>{RecorderEvent::DeviceUnavailable});
  host->deliver("desk", frames(4'000));
  EXPECT_EQ(live.sizes().size(), 2u);  // nothing after the loss
  EXPECT_EQ(code_of([&] { (void)recorder->stop(); }), "MICROPHONE_UNAVAILABLE");
  EXPECT_EQ(temporary_files(), 0u);
}

TEST_F(RecorderTest, OtherStreamErrorsEndTheRecordingAsCaptureFailures) {
  struct Case {
    platform::StreamErrorKind kind;
    RecorderEvent event;
  };
  // The event keeps the three kinds apart, while stop() reports the same code for all of them.
  for (const auto c : {Case{platform::StreamErrorKind::Interrupted, RecorderEvent::StreamInterrupted},
                       Case{platform::StreamErrorKind::Unspecified, RecorderEvent::StreamFailed},
                       Case{platform::StreamErrorKind::Described, RecorderEvent::StreamFailedDescribed}}) {
    auto recorder = start();
    host->deliver("desk", frames(4'000));
    host->raise("desk", platform::StreamError{c.kind, "lost sync"});
    EXPECT_EQ(received(), std::vector<RecorderEvent>{c.event});
    EXPECT_EQ(code_of([&] { (void)recorder->stop(); }), "AUDIO_CAPTURE_FAILED");
  }
  EXPECT_EQ(temporary_files(), 0u);
}

TEST_F(RecorderTest, ALimitFollowedByDeviceLossKeepsTheRecording) {
  // 1,600 frames are exactly 3,200 bytes, so reaching the limit is enough to end the recording and
  // no byte beyond it is needed. The device loss then finds it already ended: no second event, and
  // stop() still succeeds.
  auto recorder = start(3'200);
  host->deliver("desk", frames(1'600));
  host->remove("desk");
  EXPECT_EQ(received(), std::vector<RecorderEvent>{RecorderEvent::LimitReached});
  EXPECT_EQ(recorder->stop()->bytes(), 3'200u);
}

TEST_F(RecorderTest, AFullTemporaryQueueDropsTheChunkFromBothSinks) {
  std::mutex mutex;
  std::condition_variable wake;
  bool released = false;
  // Runs on the writer thread and holds it there until `released` is set. The hook refers to
  // locals declared before the recorder, so they outlive it.
  writer_limits.before_receive = [&] {
    std::unique_lock lock(mutex);
    wake.wait(lock, [&] { return released; });
  };
  auto recorder = start();
  // 101 chunks while the writer takes none: the queue holds 100.
  host->deliver("desk", frames(101 * 1'600));
  EXPECT_EQ(received(), std::vector<RecorderEvent>{RecorderEvent::TempAudioBackpressure});
  // Chunk 101 is refused by the file's queue and is withheld from the live sink too, so both hold
  // the same 100 chunks.
  EXPECT_EQ(live.sizes().size(), 100u);
  {
    // The release must come before stop(), since the writer thread sits in its wait until then and
    // cannot finish its file.
    std::lock_guard lock(mutex);
    released = true;
  }
  wake.notify_all();
  EXPECT_EQ(code_of([&] { (void)recorder->stop(); }), "TEMP_AUDIO_BACKPRESSURE");
  EXPECT_EQ(temporary_files(), 0u);
}

TEST_F(RecorderTest, DroppingARunningRecorderRemovesItsFileAndZeroesTheLevel) {
  auto recorder = start();
  // 30,000 / 32,768 is about 0.92. By the meter's figures, one window of 533 frames already lifts
  // the level to about 0.6, above the 0.5 tested below.
  std::vector<std::int16_t> loud(2'000, 30'000);
  std::vector<std::uint8_t> raw(loud.size() * 2);
  std::memcpy(raw.data(), loud.data(), raw.size());
  host->deliver("desk", raw);
  // The handle is read again after the recorder is gone, so the level must outlive it.
  const auto level = recorder->level();
  EXPECT_GT(level->load(), 0.5f);
  // The writer thread creates the file in its own time. Without this wait, finding no file after
  // the drop could merely mean that none had been made yet.
  ASSERT_TRUE(temporary_file_appears());
  recorder.reset();
  EXPECT_EQ(level->load(), 0.0f);
  EXPECT_EQ(temporary_files(), 0u);
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(host->streams_alive("desk"), 0u);
}

TEST_F(RecorderTest, AStoppedRecorderReleasesItsStream) {
  auto recorder = start();
  host->deliver("desk", frames(2'000));
  (void)recorder->stop();
  EXPECT_EQ(host->streams_alive("desk"), 0u);
  // The recorder object still exists here, so it is stop(), not the destructor, that let go of the
  // stream; deliver() finds none to feed.
  EXPECT_FALSE(host->deliver("desk", frames(2'000)));
}

// ---- the capture from the press ------------------------------------------------------------------

// Speech at the press was lost: the microphone opened only when the hold committed. What the press's
// capture heard is now the head of the recording, once and in order, on the same stream.
TEST_F(RecorderTest, WhatThePressHeardIsTheHeadOfTheRecordingOnTheSameStream) {
  auto armed = ArmedCapture::open(environment(), std::nullopt);
  const auto head = frames(4'000, 3);
  ASSERT_TRUE(host->deliver("desk", head));
  // 4,000 frames make two full chunks of 3,200 bytes. The other 800 samples wait in the encoder
  // and are not counted here.
  EXPECT_EQ(armed->held_bytes(), 2u * 3'200u);
  EXPECT_EQ(temporary_files(), 0u) << "held in memory only";
  EXPECT_TRUE(live.sizes().empty()) << "nothing reaches recognition before the commit";

  auto [sender, receiver] = runtime::unbounded_channel<RecorderEvent>();
  events = std::move(receiver);
  auto recorder = Recorder::start_with_limit(environment(), std::move(armed), std::nullopt, live.sink(),
                                             std::move(sender), kDictationByteLimit);
  EXPECT_EQ(live.sizes(), (std::vector<std::size_t>{3'200, 3'200})) << "the head goes first, at the commit";
  // The 800 waiting samples and these 2,400 fill exactly two more chunks, so stop() has no
  // remainder to flush. The total is 6,400 samples, with no gap or repeat at the seam.
  const auto rest = frames(2'400, 5);
  ASSERT_TRUE(host->deliver("desk", rest));
  const auto recording = recorder->stop();
  std::vector<std::uint8_t> heard = head;
  heard.insert(heard.end(), rest.begin(), rest.end());
  const auto wav = recording->read_wav();
  EXPECT_EQ(std::vector<std::uint8_t>(wav.begin() + 44, wav.end()), encoded(heard, 6'400));
  EXPECT_EQ(live.joined(), encoded(heard, 6'400));
  EXPECT_EQ(host->streams_built("desk"), 1u) << "the press's stream runs on";
}

TEST_F(RecorderTest, ADroppedPressCaptureLeavesNothingAndClosesTheMicrophone) {
  auto armed = ArmedCapture::open(environment(), std::nullopt);
  ASSERT_TRUE(host->deliver("desk", frames(8'000)));
  // Dropping the capture without a commit is all it takes to close the stream; no stop() is
  // involved.
  armed.reset();
  EXPECT_EQ(host->streams_alive("desk"), 0u);
  EXPECT_EQ(temporary_files(), 0u);
  EXPECT_FALSE(fs::exists(protected_audio::folder(dirs()))) << "no recording was ever begun";
}

// A press's capture the recording cannot go on from is dropped unheard and the device opened afresh.
TEST_F(RecorderTest, APressCaptureOfAnotherMicrophoneAnEndedStreamOrTooMuchIsDropped) {
  struct Case {
    const char* name;
    std::optional<std::string> armed_for;
    std::function<void()> meanwhile;
  };
  // The recording below asks for the default microphone, so a capture armed for "usb" does not fit
  // it. In the last case 6 seconds come on top of the 3,200 frames every case delivers first.
  const Case cases[] = {
      {"another microphone", "coreaudio:usb-uid", [] {}},
      {"its stream failed", std::nullopt,
       [&] {
         host->raise("desk", platform::StreamError{platform::StreamErrorKind::Interrupted, "glitch"});
       }},
      {"it held more than 5 s", std::nullopt, [&] { host->deliver("desk", frames(16'000 * 6)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    live.chunks.clear();
    const std::size_t built = host->streams_built("desk") + host->streams_built("usb");
    auto armed = ArmedCapture::open(environment(), c.armed_for);
    host->deliver(c.armed_for ? "usb" : "desk", frames(3'200));
    c.meanwhile();
    auto [sender, receiver] = runtime::unbounded_channel<RecorderEvent>();
    events = std::move(receiver);
    auto recorder = Recorder::start_with_limit(environment(), std::move(armed), std::nullopt, live.sink(),
                                               std::move(sender), kDictationByteLimit);
    // One stream for the press's capture and one for the recording that replaced it.
    EXPECT_EQ(host->streams_built("desk") + host->streams_built("usb"), built + 2) << "opened afresh";
    EXPECT_EQ(host->streams_alive("usb"), 0u);
    EXPECT_TRUE(live.sizes().empty()) << "nothing of the dropped capture is heard";
    const auto fresh = frames(1'600, 9);
    ASSERT_TRUE(host->deliver("desk", fresh));
    // Only the 1,600 fresh frames count: 3,200 bytes, with nothing from the dropped capture.
    EXPECT_EQ(recorder->stop()->bytes(), 3'200u);
    // The error raised on the press's stream does not surface as an event of the new recording.
    EXPECT_TRUE(received().empty());
  }
}

}  // namespace
}  // namespace quorvel::audio
