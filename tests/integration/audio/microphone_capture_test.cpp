// Recording real audio: speech played into a private PulseAudio server through virtual microphones
// of several formats, and the same speech played by the file host from a 48 kHz stereo float WAV;
// the recorded PCM must match the 16 kHz fixture, the temporary recording must read back to the
// PCM the live sink got, and losing the server or the source must end the recording once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "src/audio/microphones.hpp"
#include "src/audio/recorder.hpp"
#include "src/platform/file_audio_host.hpp"
#include "src/platform/pulse_audio_host.hpp"
#include "tests/support/failure_of.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/store_fixture.hpp"

namespace quorvel::audio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kSpeech = fs::path(QUORVEL_SPEECH) / "one_two_three.pcm";
const fs::path kSpeechWav = fs::path(QUORVEL_SPEECH) / "one_two_three_48k_stereo_float.wav";

// Copies the bytes in the machine's own byte order. An odd last byte is dropped: 5 bytes give 2
// samples, and only 4 bytes are copied.
std::vector<std::int16_t> samples_of(const std::vector<std::uint8_t>& pcm) {
  std::vector<std::int16_t> out(pcm.size() / 2);
  std::memcpy(out.data(), pcm.data(), out.size() * 2);
  return out;
}

// The best normalised correlation of `pattern` with `signal` over every lag, searched coarsely on
// 4× decimated signals and refined around the best coarse lag. The signal counts as silent before
// and after itself: a server whose sink wakes up with the player misses the first milliseconds.
double best_correlation(const std::vector<std::int16_t>& recorded, const std::vector<std::int16_t>& pattern) {
  // Pads with one pattern length of zeros on both sides, so a recording that lost its start or its
  // end can still line up. With 100 recorded samples and a pattern of 40, the signal has 180
  // samples and the recording starts at lag 40.
  std::vector<std::int16_t> signal(pattern.size(), 0);
  signal.insert(signal.end(), recorded.begin(), recorded.end());
  signal.resize(signal.size() + pattern.size(), 0);
  // Dividing by both energies removes the volume: a copy at half the amplitude still scores 1. A
  // window or pattern of pure zeros scores 0 instead of dividing by zero. The caller must keep lag
  // + b.size() within a.
  auto correlation = [](const std::vector<double>& a, const std::vector<double>& b, std::size_t lag) {
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
      ab += a[lag + i] * b[i];
      aa += a[lag + i] * a[lag + i];
      bb += b[i] * b[i];
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
  };
  // Adds up each block of samples without averaging, since the normalised correlation cancels the
  // scale. A rest shorter than a block is dropped: 10 samples at factor 4 give 2 sums. Factor 1
  // only converts to double.
  auto decimated = [](const std::vector<std::int16_t>& x, std::size_t factor) {
    std::vector<double> out(x.size() / factor);
    for (std::size_t i = 0; i < out.size(); ++i)
      for (std::size_t k = 0; k < factor; ++k) out[i] += x[i * factor + k];
    return out;
  };
  const auto coarse_signal = decimated(signal, 4);
  const auto coarse_pattern = decimated(pattern, 4);
  std::size_t best_lag = 0;
  // Starts below the 0 that a silent window scores, so the first lag is taken even when it covers
  // nothing but padding.
  double best = -1;
  for (std::size_t lag = 0; lag + coarse_pattern.size() <= coarse_signal.size(); ++lag) {
    if (const double c = correlation(coarse_signal, coarse_pattern, lag); c > best) {
      best = c;
      best_lag = lag;
    }
  }
  const auto fine_signal = decimated(signal, 1);
  const auto fine_pattern = decimated(pattern, 1);
  best = -1;
  // Searches 8 samples, or two coarse steps, to either side. The lag is unsigned, so the check
  // keeps the subtraction from wrapping: coarse lag 100 gives 392 to 408, and coarse lag 1 gives 0
  // to 12.
  const std::size_t from = best_lag * 4 >= 8 ? best_lag * 4 - 8 : 0;
  for (std::size_t lag = from; lag <= best_lag * 4 + 8 && lag + fine_pattern.size() <= fine_signal.size(); ++lag)
    best = std::max(best, correlation(fine_signal, fine_pattern, lag));
  return best;
}

// Collects what a recorder delivers while the test thread reads it, with the mutex guarding both
// vectors. The sink captures this object by pointer, so it has to outlive the recorder using it;
// as a fixture member it outlives recorders that are locals of a test.
struct LiveBytes {
  std::mutex mutex;
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> sizes;

  LiveSink sink() {
    return [this](Chunk chunk) {
      std::lock_guard lock(mutex);
      // Keeps the length of every chunk apart from the joined bytes, so a test can tell whole
      // chunks from a partial one.
      sizes.push_back(chunk.size());
      bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    };
  }
  // Takes the mutex itself, so a caller must not already hold it: std::mutex is not recursive.
  std::size_t size() {
    std::lock_guard lock(mutex);
    return bytes.size();
  }
  // Waits (generously) until at least `n` bytes arrived.
  bool reach(std::size_t n) {
    // 3,000 rounds of 10 ms wait for at least 30 s. The lock is held only inside size(), which
    // lets the sink append between rounds.
    for (int i = 0; i < 3'000 && size() < n; ++i) std::this_thread::sleep_for(10ms);
    return size() >= n;
  }
};

// Polls for at least 30 s and then gives nullopt, so a missing event fails the comparison in the
// test instead of hanging it.
std::optional<RecorderEvent> next_event(const runtime::Receiver<RecorderEvent>& events) {
  for (int i = 0; i < 3'000; ++i) {
    if (auto event = events.try_receive()) return event;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

class MicrophoneCapture : public quorvel::testing::StoreTest {
 protected:
  RecorderEnvironment environment(std::shared_ptr<platform::AudioHost> host) {
    return RecorderEnvironment{std::move(host), dirs(), credentials.get(), {}};
  }

  // Makes a new channel on each call and replaces the receiver in events, so a test that starts
  // two recorders sees only the second one's events. Without a microphone id the recorder picks
  // the default input.
  std::unique_ptr<Recorder> start(std::shared_ptr<platform::AudioHost> host,
                                  std::optional<std::string> microphone = std::nullopt) {
    auto [sender, receiver] = runtime::unbounded_channel<RecorderEvent>();
    events = std::move(receiver);
    return Recorder::start_with_limit(environment(std::move(host)), microphone, live.sink(), std::move(sender),
                                      kDictationByteLimit);
  }

  // Counts the direct entries of the protected folder. A folder that does not exist counts as
  // empty, because iterating over it would throw.
  std::size_t temporary_files() const {
    const fs::path folder = protected_audio::folder(dirs());
    if (!fs::exists(folder)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }

  // The recording's PCM, checked against what the live sink got.
  std::vector<std::int16_t> finish(Recorder& recorder) {
    // Stops before taking the lock, because the sink needs the same mutex to append whatever is
    // delivered until the recording has ended.
    const auto recording = recorder.stop();
    const auto wav = recording->read_wav();
    // Skips the 44-byte header of a plain PCM WAV: 12 bytes of RIFF, 24 of format chunk and 8 of
    // data chunk header. The WAV must be at least that long.
    std::vector<std::uint8_t> pcm(wav.begin() + 44, wav.end());
    std::lock_guard lock(live.mutex);
    EXPECT_EQ(pcm, live.bytes);
    return samples_of(pcm);
  }

  LiveBytes live;
  runtime::Receiver<RecorderEvent> events;
  quorvel::testing::TempDir pulse_dir;
};

class PulseCapture : public MicrophoneCapture {
 protected:
  // Uses the base class's pulse_dir, which is built earlier and destroyed later. The host below
  // needs this server's address, so the order of the two members matters.
  quorvel::testing::PulseServer server{pulse_dir.path()};
  std::shared_ptr<platform::AudioHost> host =
      platform::make_pulse_audio_host(platform::PulseAudioOptions{.server = server.address()});
};

TEST_F(PulseCapture, RecordsSpeechThroughVirtualMicrophonesOfEveryFormat) {
  // The first three fields describe the source made on the server; the last is the sample format
  // the recorder must then report, which can differ.
  struct Case {
    const char* format;
    unsigned rate;
    unsigned channels;
    platform::SampleFormat reported;
  };
  const Case cases[] = {
      {"float32le", 48'000, 2, platform::SampleFormat::F32},
      {"s16le", 44'100, 1, platform::SampleFormat::I16},
      {"s32le", 16'000, 2, platform::SampleFormat::I32},
      {"s24le", 48'000, 1, platform::SampleFormat::F32},  // delivered as float by the server
  };
  const auto fixture = samples_of(platform::read_pcm_file(kSpeech));
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "mic" + std::to_string(n++);
    server.add_microphone(name, c.format, c.rate, c.channels, "Virtual " + std::string(c.format));
    ASSERT_EQ(server.pactl({"set-default-source", name}), 0);
    {
      // All rounds share the fixture's live bytes. The last round's recorder is already destroyed,
      // so clearing here leaves finish() only this round's sound to compare.
      std::lock_guard lock(live.mutex);
      live.bytes.clear();
      live.sizes.clear();
    }
    auto recorder = start(host);
    EXPECT_EQ(recorder->device().key, name);
    EXPECT_EQ(recorder->config().sample_rate, c.rate) << c.format;
    EXPECT_EQ(recorder->config().channels, c.channels) << c.format;
    EXPECT_EQ(recorder->config().format, c.reported) << c.format;
    // Plays only once the recorder runs, so the start of the speech is not missed. The 16,000
    // bytes awaited below are 8,000 two-byte samples, or 0.5 s at 16 kHz.
    auto player = server.play(kSpeech);
    ASSERT_EQ(player.wait(60s), 0) << c.format;
    // Half a second more than what was recorded when the player had drained its stream.
    ASSERT_TRUE(live.reach(live.size() + 16'000)) << c.format;
    const auto recorded = finish(*recorder);
    // Compares by correlation, since the recording also holds sound from before and after the
    // speech and its offset is not known.
    EXPECT_GT(best_correlation(recorded, fixture), 0.9) << c.format;
    EXPECT_TRUE(events.try_receive() == std::nullopt) << c.format;
  }
}

TEST_F(PulseCapture, SelectsAConfiguredSourceByNameAndFallsBackWhenItIsGone) {
  server.add_microphone("desk", "s16le", 48'000, 1, "Desk");
  server.add_microphone("usb", "s16le", 48'000, 1, "USB");
  // Makes the default differ from the configured source, so the key shows whether the id or the
  // default was used.
  ASSERT_EQ(server.pactl({"set-default-source", "desk"}), 0);
  {
    auto recorder = start(host, "coreaudio:usb");
    EXPECT_EQ(recorder->device().key, "usb");
    EXPECT_FALSE(recorder->microphone_fallback());
  }
  // No source of this name was added, so the recorder takes the default and reports the fallback.
  // The first recorder has already ended with its block.
  auto recorder = start(host, "coreaudio:headset");
  EXPECT_EQ(recorder->device().key, "desk");
  EXPECT_TRUE(recorder->microphone_fallback());
}

TEST_F(PulseCapture, AMonitorIsNeitherListedNorTheDefaultInput) {
  // The server's default source is the speaker's monitor until a microphone exists.
  EXPECT_TRUE(input_devices(*host).empty());
  EXPECT_EQ(quorvel::testing::code_of([&] { (void)start(host); }), "MICROPHONE_UNAVAILABLE");
}

TEST_F(PulseCapture, KillingTheServerEndsTheRecordingOnceWithDeviceLoss) {
  server.add_microphone("mic", "float32le", 48'000, 2, "Mic");
  ASSERT_EQ(server.pactl({"set-default-source", "mic"}), 0);
  auto recorder = start(host);
  // Waits for three chunks first, so there is something to keep when the server goes.
  ASSERT_TRUE(live.reach(3 * kChunkBytes));
  server.kill();
  EXPECT_EQ(next_event(events), RecorderEvent::DeviceUnavailable);
  // Read after the loss was reported. The pause that follows then gives both a second event and
  // late bytes time to show up.
  const std::size_t kept = live.size();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events.try_receive(), std::nullopt);
  // What was recorded before the loss reached the live sink whole, and nothing came after it.
  EXPECT_GE(kept, 3 * kChunkBytes);
  EXPECT_EQ(live.size(), kept);
  {
    std::lock_guard lock(live.mutex);
    // Also rules out a shorter last chunk: sound that did not fill a whole chunk is not delivered
    // on a loss.
    EXPECT_TRUE(std::all_of(live.sizes.begin(), live.sizes.end(), [](std::size_t s) { return s == kChunkBytes; }));
  }
  EXPECT_EQ(quorvel::testing::code_of([&] { (void)recorder->stop(); }), "MICROPHONE_UNAVAILABLE");
  EXPECT_EQ(temporary_files(), 0u);
}

TEST_F(PulseCapture, RemovingTheSourceEndsTheRecordingOnceWithDeviceLoss) {
  // The returned string names the module, which lets the test unload this one source while the
  // server keeps running.
  const std::string module = server.add_microphone("mic", "s16le", 44'100, 1, "Mic");
  ASSERT_EQ(server.pactl({"set-default-source", "mic"}), 0);
  auto recorder = start(host);
  ASSERT_TRUE(live.reach(2 * kChunkBytes));
  ASSERT_EQ(server.pactl({"unload-module", module}), 0);
  EXPECT_EQ(next_event(events), RecorderEvent::DeviceUnavailable);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events.try_receive(), std::nullopt);
  EXPECT_EQ(quorvel::testing::code_of([&] { (void)recorder->stop(); }), "MICROPHONE_UNAVAILABLE");
}

TEST_F(MicrophoneCapture, TheFileHostPlaysAFloatStereoWavFasterThanRealTime) {
  auto wav = platform::read_wav_file(kSpeechWav);
  ASSERT_EQ(wav.config.sample_rate, 48'000u);
  ASSERT_EQ(wav.config.channels, 2u);
  ASSERT_EQ(wav.config.format, platform::SampleFormat::F32);
  auto host = std::make_shared<platform::FileAudioHost>();
  // The configuration is copied but the samples are moved out, so wav.samples must not be used
  // afterwards. A buffer of 512 frames holds about 10.7 ms of sound at 48 kHz.
  host->add(platform::FileInput{.key = "wav",
                                .uid = "wav",
                                .name = "Speech",
                                .config = wav.config,
                                .samples = std::move(wav.samples),
                                .frames_per_buffer = 512,
                                .speed = 4.0});
  host->set_default("wav");
  auto recorder = start(host);
  // Stopping before the whole file was played would cut the recording and fail the length check
  // below.
  ASSERT_TRUE(host->wait_played("wav", 60s));
  const auto recorded = finish(*recorder);
  const auto fixture = samples_of(platform::read_pcm_file(kSpeech));
  // Going from 48 kHz to 16 kHz turns three frames into one sample. The 16 samples allowed either
  // way are 1 ms.
  EXPECT_NEAR(static_cast<double>(recorded.size()), static_cast<double>(fixture.size()), 16.0);
  EXPECT_GT(best_correlation(recorded, fixture), 0.95);
}

}  // namespace
}  // namespace quorvel::audio
