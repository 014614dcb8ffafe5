// A dictation end to end on the real Linux desktop, started as the program starts: the hold key held
// with XTest over the GTK fixture's entry while espeak-ng's "one two three" plays into a virtual
// microphone of a private PulseAudio server, released, and the text inserted into the entry, proven
// through accessibility, with the user's clipboard served again afterwards. The on-device route's
// oracle is the same recogniser on the dictation's own history recording.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numbers>
#include <optional>

#include "src/long_tasks/rows.hpp"
#include "tests/support/desktop_dictation.hpp"

namespace quorvel::testing {
namespace {

// The fixture's entry holds "a😀bc" with the caret after the b.
constexpr std::string_view kBeforeCaret =
    "a\xF0\x9F\x98\x80"
    "b";
constexpr std::string_view kAfterCaret = "c";
constexpr std::string_view kUserCopy = "the user's own copy";

class DesktopDictationTest : public ::testing::Test {
 protected:
  // The streams that record from a source of the private server (the microphone's own remapping of
  // the speaker is one of them).
  std::size_t recording_streams() {
    std::string outputs;
    desktop.pulse().pactl({"list", "short", "source-outputs"}, &outputs);
    return static_cast<std::size_t>(std::count(outputs.begin(), outputs.end(), '\n'));
  }

  DesktopDictation desktop{true};
};

TEST_F(DesktopDictationTest, SpokenDigitsOnTheDeviceRouteArriveInTheEntryAsTheRecordingReads) {
  desktop.change_settings([](settings::DictationSettings& s) {
    s.asr_model = "localZipformer";
    s.text_model = "disabled";
  });
  desktop.start_fixture();
  desktop.user_copies(std::string(kUserCopy));

  const DictationTimes times = desktop.dictate(spoken_digits());
  ASSERT_TRUE(times.proven) << desktop.describe();
  const session::Snapshot done = desktop.snapshot();
  EXPECT_EQ(done.stage, session::kCompleted);
  EXPECT_EQ(done.error_code, std::nullopt);
  ASSERT_TRUE(done.final_text);
  const std::string text = *done.final_text;
  EXPECT_EQ(desktop.entry_text(), std::string(kBeforeCaret) + text + std::string(kAfterCaret))
      << "inserted at the caret, as accessibility reads the entry";

  // The oracle: the same recogniser on the dictation's own recording, and the digits spoken.
  const auto entry = desktop.settled_history();
  ASSERT_TRUE(entry) << "the dictation's history entry with its recording";
  EXPECT_EQ(entry->final_text, text);
  EXPECT_EQ(entry->recording->delivery, "confirmed");
  EXPECT_EQ(desktop.recognise(desktop.history_pcm(*entry)), text) << "the recording reads as the inserted text";
  const auto one = text.find("ONE"), two = text.find("TWO"), three = text.find("THREE");
  EXPECT_TRUE(one != std::string::npos && two != std::string::npos && three != std::string::npos && one < two &&
              two < three)
      << text;

  desktop.wait_insertion_slot();
  EXPECT_TRUE(DesktopDictation::wait_for([&] { return desktop.clipboard_text() == kUserCopy; }))
      << "the user's clipboard is served again: " << desktop.clipboard_text();
  EXPECT_EQ(desktop.service().count("POST", "/v1/text/process"), 0u) << "the service heard nothing of it";
  EXPECT_TRUE(desktop.service().streams().empty());
  EXPECT_TRUE(DesktopDictation::wait_for([&] { return long_tasks::read_long_tasks(desktop.app().store).empty(); }))
      << "a delivered dictation leaves no journal";
}

// The start cue, on by default, was never played: the process without a window loop showed nothing
// and played nothing either. It is heard on the default sink (which the microphone does not hear)
// as the hold starts the recording, at its own peak.
TEST_F(DesktopDictationTest, TheStartCueIsHeardAsTheHoldStartsTheRecording) {
  desktop.change_settings([](settings::DictationSettings& s) {
    s.asr_model = "localZipformer";
    s.text_model = "disabled";
  });
  const auto heard = std::filesystem::path(desktop.x11().runtime_dir()) / "headphones.raw";
  const std::size_t streams_before = recording_streams();
  Child recorder({"parec", "--raw", "--device=headphones.monitor", "--format=s16le", "--rate=48000", "--channels=1",
                  "--latency-msec=20"},
                 desktop.pulse().environment(), heard);
  ASSERT_TRUE(DesktopDictation::wait_for([&] { return recording_streams() > streams_before; }))
      << "the default sink's monitor is being recorded";
  desktop.dictate(std::vector<std::uint8_t>(3200, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the monitor's last fragment reaches the file
  recorder.end();
  std::ifstream in(heard, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  int loudest = 0;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto sample =
        static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) | (static_cast<std::uint8_t>(bytes[i + 1]) << 8));
    loudest = std::max(loudest, std::abs(int(sample)));
  }
  EXPECT_NEAR(loudest, 2782, 40) << "the cue played once, at its own peak";
}

TEST_F(DesktopDictationTest, TheServiceRouteInsertsTheFakeServicesText) {
  constexpr std::string_view kHeard = "the service heard this";
  desktop.service().script_stream(
      {fakes::StreamStep::send(
           R"({"type":"started","long_live_segment_supported":true,"resolved_model":"qwen3-asr-flash-realtime","max_pcm_bytes":2080000})"),
       fakes::StreamStep::send(R"({"type":"languageStatus","language_status":{"provider_accepted":true}})"),
       fakes::StreamStep::of(fakes::StreamStep::Kind::Finish),
       fakes::StreamStep::send(R"({"type":"final","text":")" + std::string(kHeard) +
                               R"(","settlement_confirmed":true})"),
       fakes::StreamStep::of(fakes::StreamStep::Kind::AnswerClose)});
  desktop.start_fixture();
  desktop.user_copies(std::string(kUserCopy));

  const DictationTimes times = desktop.dictate(spoken_digits());
  ASSERT_TRUE(times.proven) << desktop.describe();
  const session::Snapshot done = desktop.snapshot();
  EXPECT_EQ(done.stage, session::kCompleted);
  ASSERT_TRUE(done.final_text);
  EXPECT_EQ(*done.final_text, kHeard) << "the text model gave the transcript back";
  EXPECT_EQ(desktop.entry_text(), std::string(kBeforeCaret) + *done.final_text + std::string(kAfterCaret));

  const auto streams = desktop.service().streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_GT(streams[0].frames.size(), 10u) << "the microphone's audio went to the service";
  EXPECT_EQ(desktop.service().count("POST", "/v1/text/process"), 1u) << "its text model had the transcript";

  desktop.wait_insertion_slot();
  EXPECT_TRUE(DesktopDictation::wait_for([&] { return desktop.clipboard_text() == kUserCopy; }))
      << desktop.clipboard_text();
}

// Tones of 200 ms at these frequencies, one after the other from the first sample on, with 100 ms
// of silence between them: what a user says from the moment the key goes down.
constexpr double kToneFrequencies[] = {440, 690, 940, 1190, 1440};

std::vector<std::uint8_t> tones_from_the_start() {
  local_asr::test_audio::Pcm pcm;
  for (std::size_t i = 0; i < std::size(kToneFrequencies); ++i) {
    if (i > 0) local_asr::test_audio::append_silence(pcm, 100);
    local_asr::test_audio::append_tone(pcm, kToneFrequencies[i], 200);
  }
  return pcm;
}

// The tones heard in 16 kHz PCM, in order: each 20 ms window is given to the frequency that holds
// most of its energy (or to none when it is quiet), a run of one tone may miss two windows (a
// playback underrun), and each run that lasts at least 100 ms counts once.
std::vector<double> tones_heard(const std::vector<std::uint8_t>& pcm) {
  constexpr std::size_t kWindow = 320;
  std::vector<double> out;
  std::optional<double> run;
  std::size_t run_windows = 0;
  std::size_t gap = 0;
  const auto close_run = [&] {
    if (run && run_windows >= 5) out.push_back(*run);
    run.reset();
    run_windows = 0;
  };
  for (std::size_t at = 0; at + 2 * kWindow <= pcm.size(); at += 2 * kWindow) {
    std::vector<double> x(kWindow);
    double energy = 0;
    for (std::size_t i = 0; i < kWindow; ++i) {
      x[i] = static_cast<std::int16_t>(pcm[at + 2 * i] | (pcm[at + 2 * i + 1] << 8)) / 32768.0;
      energy += x[i] * x[i];
    }
    std::optional<double> tone;
    for (const double f : kToneFrequencies) {
      // Goertzel: the window's power at f, as a share of its energy.
      const double w = 2 * std::numbers::pi * f / 16000.0;
      double s1 = 0, s2 = 0;
      for (const double v : x) {
        const double s0 = v + 2 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s0;
      }
      const double power = (s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2) * 2 / kWindow;
      if (energy > 1.0 && power > 0.5 * energy) tone = f;
    }
    if (tone && tone == run) {
      run_windows += gap + 1;
      gap = 0;
    } else if (!tone && run && gap < 2) {
      ++gap;
    } else {
      close_run();
      gap = 0;
      run = tone;
      run_windows = tone ? 1 : 0;
    }
  }
  close_run();
  return out;
}

// Speech at the press was lost: the microphone opened 229 ms after the key went down (the 180 ms
// hold and then the stream). Every tone that starts at key-down is in the recording and in what the
// service heard, each once and in order. (The private server's microphone hands a stream that joins
// late some of the audio before its start, so this end-to-end case would pass without the press's
// capture too; PressCapture in gestures_test shows that capture itself.)
TEST_F(DesktopDictationTest, TonesStartingAtKeyDownAreAllRecordedOnceInOrder) {
  desktop.service().script_stream(
      {fakes::StreamStep::send(
           R"({"type":"started","long_live_segment_supported":true,"resolved_model":"qwen3-asr-flash-realtime","max_pcm_bytes":2080000})"),
       fakes::StreamStep::send(R"({"type":"languageStatus","language_status":{"provider_accepted":true}})"),
       fakes::StreamStep::of(fakes::StreamStep::Kind::Finish),
       fakes::StreamStep::send(R"({"type":"final","text":"tones","settlement_confirmed":true})"),
       fakes::StreamStep::of(fakes::StreamStep::Kind::AnswerClose)});
  desktop.change_settings([](settings::DictationSettings& s) { s.text_model = "disabled"; });
  desktop.dictate_from_key_down(tones_from_the_start());  // delivered nowhere: there is no target
  const std::vector<double> expected(std::begin(kToneFrequencies), std::end(kToneFrequencies));

  const auto entry = desktop.settled_history();
  ASSERT_TRUE(entry) << desktop.describe();
  EXPECT_EQ(tones_heard(desktop.history_pcm(*entry)), expected) << "the recording";
  const auto streams = desktop.service().streams();
  ASSERT_EQ(streams.size(), 1u);
  std::vector<std::uint8_t> sent;
  for (const auto& frame : streams[0].frames) sent.insert(sent.end(), frame.begin(), frame.end());
  EXPECT_EQ(tones_heard(sent), expected) << "what the service heard";
}

// A tap of the hold key opens the microphone and closes it again: nothing of what it heard reaches a
// file, the service, the history or the journal.
TEST_F(DesktopDictationTest, ATapOfTheHoldKeyWritesAndSendsNothing) {
  const std::size_t streams_before = recording_streams();
  desktop.tap_hold_key_while_playing(tones_from_the_start());
  EXPECT_TRUE(DesktopDictation::wait_for([&] { return recording_streams() == streams_before; }))
      << "the microphone is closed again";
  const auto recordings = desktop.dirs().cache / "protected-audio";
  EXPECT_TRUE(!std::filesystem::exists(recordings) || std::filesystem::is_empty(recordings));
  EXPECT_TRUE(desktop.service().streams().empty());
  EXPECT_TRUE(history::list_history(desktop.app().store).empty());
  EXPECT_TRUE(long_tasks::read_long_tasks(desktop.app().store).empty());
  EXPECT_EQ(desktop.snapshot().stage, session::kIdle);
}

// A terminal has no accessibility: the dictation pastes into its window with the terminal's chord,
// and the delivery stays unconfirmed, its text kept for the capsule.
TEST_F(DesktopDictationTest, DictationIntoATerminalIsPastedAndKeptUnconfirmed) {
  desktop.change_settings([](settings::DictationSettings& s) {
    s.asr_model = "localZipformer";
    s.text_model = "disabled";
  });
  const auto received = std::filesystem::path(desktop.x11().runtime_dir()) / "terminal-received";
  const pid_t terminal = desktop.x11().start(
      {"xterm", "-xrm", "XTerm*VT100.translations: #override Shift Ctrl <Key>V: insert-selection(CLIPBOARD)", "-e",
       "sh", "-c", "stty -icanon -echo; exec cat > '" + received.string() + "'"});
  ASSERT_TRUE(DesktopDictation::wait_for([&] {
    const auto front = native::installed_platform()->desktop()->frontmost_application();
    return front && front->pid == terminal;
  })) << "the terminal's window becomes the active window";

  const DictationTimes times = desktop.dictate(spoken_digits(), std::chrono::seconds(0));
  ASSERT_TRUE(times.ended) << desktop.describe();
  const session::Snapshot done = desktop.snapshot();
  EXPECT_EQ(done.stage, session::kCompleted) << desktop.describe();
  EXPECT_EQ(done.delivery_evidence, session::DeliveryEvidence::Unconfirmed);
  EXPECT_EQ(done.error_code, std::nullopt);
  ASSERT_TRUE(done.final_text);
  EXPECT_TRUE(DesktopDictation::wait_for([&] {
    std::ifstream in(received, std::ios::binary);
    std::stringstream got;
    got << in.rdbuf();
    return got.str() == *done.final_text;
  })) << "the terminal received the text";
  const auto entry = desktop.settled_history();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->recording->delivery, "unconfirmed");
}

}  // namespace
}  // namespace quorvel::testing
