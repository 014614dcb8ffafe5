// The hold key's gestures through the native input path into the real session: a tap uses no
// session id, a hold of 180 ms starts one session and its release stops it, a second press without a
// release arms nothing, the hot key takes a pending arm over (the later release does not stop it),
// Escape cancels a committed hold's recording, and the microphone opened at the press gives the
// recording its head or is dropped unheard.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "native/qv.h"
#include "src/app/dictation.hpp"
#include "src/history/storage.hpp"
#include "src/shortcuts/input_router.hpp"
#include "src/shortcuts/published_input.hpp"
#include "tests/support/scoped_desktop.hpp"
#include "tests/support/session_fixture.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

class Gestures : public SessionTest {
 public:
  Gestures() : SessionTest(session::SessionTimings{}, true), router(session_input_routes(*app)) {}
  ~Gestures() override { router.settle(); }

  void key(std::uint32_t kind) { router.fn_event(kind, std::nullopt, 0, 0, shortcuts::kNoOnboardingStage); }
  std::uint64_t task() { return snapshot().task_version; }

  native::ScopedSimDesktop desktop;
  shortcuts::InputRouter router;
};

TEST_F(Gestures, ATapUsesNoSessionId) {
  key(QV_INPUT_FN_PRESSED);
  EXPECT_EQ(stage(), session::kArming);
  key(QV_INPUT_FN_RELEASED);
  router.settle();  // the hold thread's start finds its arm stale
  EXPECT_EQ(stage(), session::kIdle);
  EXPECT_EQ(task(), 0u);
  EXPECT_EQ(native->commits, 0);
}

TEST_F(Gestures, AHoldStartsOneSessionAndItsReleaseStopsIt) {
  key(QV_INPUT_FN_PRESSED);
  key(QV_INPUT_FN_PRESSED);  // a second press without a release arms nothing
  ASSERT_TRUE(wait_stage(session::kRecording));
  EXPECT_EQ(task(), 1u);
  EXPECT_EQ(native->commits, 1) << "the hold's release is swallowed";
  EXPECT_TRUE(read([](session::Controller& c, const session::Snapshot&) { return c.hold_session == 1u; }));
  ASSERT_TRUE(wait_until([&](session::Controller&, const session::Snapshot&) {
    const auto streams = service.streams();
    return !streams.empty() && streams.back().frames.size() >= 3;
  }));
  key(QV_INPUT_FN_RELEASED);
  ASSERT_TRUE(wait_stage(session::kCompleted));
  router.settle();
  EXPECT_EQ(service.streams().size(), 1u) << "one session, one stream";
}

TEST_F(Gestures, TheHotKeyTakesTheArmOverAndTheReleaseDoesNotStopIt) {
  key(QV_INPUT_FN_PRESSED);
  key(QV_INPUT_FALLBACK_HOTKEY);
  EXPECT_EQ(stage(), session::kRecording);
  const std::uint64_t id = task();
  key(QV_INPUT_FN_RELEASED);
  router.settle();
  EXPECT_EQ(stage(), session::kRecording);
  EXPECT_EQ(task(), id) << "the hold thread started nothing";
  EXPECT_EQ(native->commits, 0);
  ASSERT_TRUE(wait_until([&](session::Controller&, const session::Snapshot&) {
    const auto streams = service.streams();
    return !streams.empty() && streams.back().frames.size() >= 3;
  }));
  key(QV_INPUT_FALLBACK_HOTKEY);  // the next press stops it
  ASSERT_TRUE(wait_stage(session::kCompleted));
}

TEST_F(Gestures, EscapeCancelsTheRecordingOfACommittedHold) {
  key(QV_INPUT_FN_PRESSED);
  ASSERT_TRUE(wait_stage(session::kRecording));
  EXPECT_TRUE(router.recording_escape());
  router.settle();
  ASSERT_TRUE(settle());
  const auto after = snapshot();
  EXPECT_EQ(after.stage, session::kIdle);
  EXPECT_EQ(after.error_code, "RECORDING_CANCELLED");
  EXPECT_FALSE(router.recording_escape()) << "nothing records any more";
}

// A microphone the test speaks into word by word (one word chunk of the fake is 100 ms).
class PressCapture : public Gestures {
 public:
  PressCapture() {
    audio_host->add(platform::FileInput{
        .key = "mic", .uid = "mic", .name = "Mic", .config = {16'000, 1, platform::SampleFormat::I16}, .manual = true});
  }
  bool speak(std::uint32_t word) { return audio_host->deliver("mic", fakes::word_chunk(word)); }
  // The first `count` words as the recording holds them (each sample through the recorder's f32).
  static std::string heard(std::uint32_t count) {
    std::string out;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::int16_t sample = audio::to_pcm16(static_cast<float>(1000 + i) / 32768.0f);
      for (std::size_t k = 0; k < audio::kChunkSamples; ++k) {
        out.push_back(static_cast<char>(sample & 0xFF));
        out.push_back(static_cast<char>((sample >> 8) & 0xFF));
      }
    }
    return out;
  }
};

// Speech at the press was lost: the microphone opened only when the 180 ms hold had committed, so
// the first words never reached the recording. They are its head now, each once, in order.
TEST_F(PressCapture, WordsSpokenFromThePressAreAllHeardOnceInOrder) {
  key(QV_INPUT_FN_PRESSED);
  ASSERT_TRUE(speak(0)) << "the microphone is open from the press";
  ASSERT_TRUE(speak(1));
  EXPECT_EQ(temporary_recordings(), 0u) << "before the hold commits, nothing is written";
  EXPECT_TRUE(service.streams().empty()) << "and nothing is sent";
  ASSERT_TRUE(wait_stage(session::kRecording));
  for (std::uint32_t word = 2; word < 5; ++word) ASSERT_TRUE(speak(word));
  ASSERT_TRUE(wait_until([&](session::Controller&, const session::Snapshot&) {
    const auto streams = service.streams();
    return !streams.empty() && streams.back().frames.size() >= 5;
  }));
  key(QV_INPUT_FN_RELEASED);
  ASSERT_TRUE(wait_stage(session::kCompleted)) << snapshot().error_code.value_or("-");
  router.settle();

  std::string sent;
  const auto streams = service.streams();
  for (const auto& frame : streams.back().frames) sent += frame;
  EXPECT_TRUE(sent == heard(5)) << "what recognition heard: " << sent.size() << " bytes";
  ASSERT_TRUE(settle());
  const auto records = history::list_history(app->store);
  ASSERT_EQ(records.size(), 1u);
  std::ifstream in(dirs().data / "history-audio" / records[0].recording->asset_name, std::ios::binary);
  const std::string wav{std::istreambuf_iterator<char>(in), {}};
  ASSERT_GT(wav.size(), 44u);
  EXPECT_TRUE(wav.substr(44) == heard(5)) << "what the recording keeps: " << wav.size() - 44 << " bytes";
  EXPECT_EQ(audio_host->streams_built("mic"), 1u) << "the press's stream ran on";
}

// What the press heard is dropped unheard when the press comes to nothing: a tap, or a hold whose
// start is refused. Nothing of it reaches a file, the service, the history or the journal, and the
// microphone is closed again.
TEST_F(PressCapture, APressThatComesToNothingLeavesNothingOfWhatItHeard) {
  struct Case {
    const char* name;
    std::function<void()> after_press;
  };
  const Case cases[] = {
      {"a tap", [&] { key(QV_INPUT_FN_RELEASED); }},
      {"a start refused for a secure field",
       [&] {
         native->secure = true;
         router.settle();  // the hold thread's start runs its checks and refuses
         key(QV_INPUT_FN_RELEASED);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    key(QV_INPUT_FN_PRESSED);
    ASSERT_TRUE(speak(0)) << "the microphone is open from the press";
    c.after_press();
    router.settle();
    ASSERT_TRUE(settle());
    native->secure = false;
    EXPECT_EQ(audio_host->streams_alive("mic"), 0u) << "the microphone is closed";
    EXPECT_FALSE(speak(1));
    EXPECT_EQ(temporary_recordings(), 0u);
    EXPECT_TRUE(service.streams().empty());
    EXPECT_TRUE(history::list_history(app->store).empty());
    EXPECT_EQ(journal_rows(), 0u);
    EXPECT_NE(stage(), session::kRecording);
  }
}

}  // namespace
}  // namespace quorvel::testing
