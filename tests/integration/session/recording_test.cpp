// A recording on the simulated desktop with the file audio host and the fake service: the level
// meter, partial texts in the Snapshot, the stop and its final text, the recorder's events (the byte
// limit, a lost device), the maximum duration on the test clock, the newest-only broadcast, and
// cancels that abort the session's tasks wherever they wait, leaving no handle, recording file,
// journal row or stream behind.
#include <gtest/gtest.h>

#include "native/desktop/sim_desktop.hpp"
#include "src/shortcuts/published_input.hpp"
#include "tests/support/scoped_desktop.hpp"
#include "tests/support/session_fixture.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;
using fakes::StreamStep;

// The fake takes the steps in order: the partial goes out only after three audio frames, and the
// final only after the client has finished its stream. The text of the Final step starts with a
// comma because it continues the fields of a JSON object. At 32,000 bytes a second, the announced
// 2,080,000 bytes less 160,000 kept back are 60 s of audio, so one segment is enough here.
std::vector<StreamStep> script_with_partial() {
  return {
      StreamStep::send(
          R"({"type":"started","long_live_segment_supported":true,"resolved_model":"qwen3-asr-flash-realtime","max_pcm_bytes":2080000})"),
      StreamStep::send(R"({"type":"languageStatus","language_status":{"provider_accepted":true}})"),
      StreamStep{StreamStep::Kind::Frames, {}, 3},
      StreamStep::send(R"({"type":"partial","revision":1,"text":"w0 w1"})"),
      StreamStep::of(StreamStep::Kind::Finish),
      StreamStep{StreamStep::Kind::Final, R"(,"settlement_confirmed":true)"},
      StreamStep::of(StreamStep::Kind::AnswerClose)};
}

// Waits until the fake service has received `frames` audio frames of the recording.
bool heard(SessionTest& t, std::size_t frames) {
  // The newest stream counts, and it may not exist yet when the first poll runs. A stop needs
  // audio to end normally, so tests wait here before they stop.
  return t.wait_until([&](session::Controller&, const session::Snapshot&) {
    const auto streams = t.service.streams();
    return !streams.empty() && streams.back().frames.size() >= frames;
  });
}

std::uint64_t current_session(SessionTest& t) {
  // This is the controller's own session number, the one that stops and cancels are compared with.
  return t.read([](session::Controller& c, const session::Snapshot&) { return c.session; });
}

TEST_F(SessionTest, TheMeterTicksPartialsReachTheSnapshotAndTheStopGivesTheFinalText) {
  // The script is queued before the start, so that it is there when the recording opens its
  // stream.
  service.script_stream(script_with_partial());
  ASSERT_EQ(start(), "OK");
  const std::uint64_t id = current_session(*this);
  EXPECT_EQ(stage(), session::kRecording);
  // Comparing the whole list also shows that no second sound was played.
  EXPECT_EQ(presentation->sounds, std::vector<std::size_t>{5036}) << "the start sound";
  ASSERT_TRUE(wait_until([](session::Controller&, const session::Snapshot& s) { return s.partial_text == "w0 w1"; }));

  // The meter on the test clock: a tick at once, then one whenever a period has passed; a long
  // pause gives one tick, not the ones it missed.
  const auto ticks_reach = [&](std::size_t count) {
    return wait_until(
        [&](session::Controller&, const session::Snapshot&) { return presentation->levels_of(id).size() >= count; });
  };
  ASSERT_TRUE(ticks_reach(1));
  // The period is 33 ms: 10 and 23 ms together make the third tick. After the 200 ms pause the
  // next period counts from the late tick at 299 ms, so 331 ms gives none and 332 ms gives the
  // sixth. A fixed grid would have ticked at 330 ms already.
  const struct {
    std::chrono::milliseconds step;
    std::size_t ticks;
  } steps[] = {{33ms, 2}, {10ms, 2}, {23ms, 3}, {33ms, 4}, {200ms, 5}, {32ms, 5}, {1ms, 6}};
  for (const auto& [step, ticks] : steps) {
    clock->advance(step);
    ASSERT_TRUE(ticks_reach(ticks)) << step.count();
    // The wait above shows only that the count was reached. The sleep is real time in which the
    // test clock stands still, so a surplus tick from the same step has time to show up.
    std::this_thread::sleep_for(20ms);  // no extra tick follows
    EXPECT_EQ(presentation->levels_of(id).size(), ticks) << step.count();
  }

  dictation().finalize_recording(id, std::nullopt);
  ASSERT_TRUE(wait_stage(session::kCompleted));
  const session::Snapshot done = snapshot();
  ASSERT_TRUE(done.final_text);
  EXPECT_TRUE(done.final_text->starts_with("w0 w1")) << *done.final_text;
  EXPECT_EQ(done.result_version, id);
  // The final text replaces the partial one; the two are not shown side by side.
  EXPECT_EQ(done.partial_text, std::nullopt);
  ASSERT_TRUE(settle());
  EXPECT_TRUE(temporary_recordings_gone()) << temporary_recordings();
  EXPECT_EQ(audio_host->streams_alive("mic"), 0u);
  const auto last_ticks = presentation->levels_of(id).size();
  // Three periods pass, which would give a running meter one more tick.
  clock->advance(100ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(presentation->levels_of(id).size(), last_ticks) << "the meter stops with the recording";
}

TEST_F(SessionTest, AStopForAnEndedSessionOrWhileNothingRecordsChangesNothing) {
  // Without an id the stop means whatever is recording now, which is nothing yet.
  dictation().finalize_recording(std::nullopt, std::nullopt);
  EXPECT_EQ(stage(), session::kIdle);
  ASSERT_EQ(start(), "OK");
  const std::uint64_t id = current_session(*this);
  ASSERT_TRUE(heard(*this, 3));
  // A foreign id must not stop the running session; the call without an id further down does.
  dictation().finalize_recording(id + 7, std::nullopt);
  EXPECT_EQ(stage(), session::kRecording);
  dictation().finalize_recording(std::nullopt, std::nullopt);
  ASSERT_TRUE(wait_stage(session::kCompleted)) << int(stage()) << " " << snapshot().error_code.value_or("-");
}

TEST_F(SessionTest, ALostMicrophoneEndsTheRecordingWithItsCode) {
  // The device is lost after 3,200 frames, which at 16 kHz are 200 ms or two buffers. No stop is
  // called: the recorder's event alone must end the session.
  audio_host->add(platform::FileInput{.key = "mic",
                                      .uid = "mic",
                                      .name = "Mic",
                                      .config = {16'000, 1, platform::SampleFormat::I16},
                                      .samples = word_pcm(10),
                                      .frames_per_buffer = 1600,
                                      .speed = 1.0,
                                      .lose_after_frames = 3200});
  ASSERT_EQ(start(), "OK");
  ASSERT_TRUE(wait_stage(session::kError));
  EXPECT_EQ(snapshot().error_code, "MICROPHONE_UNAVAILABLE");
  ASSERT_TRUE(settle());
  EXPECT_TRUE(temporary_recordings_gone()) << temporary_recordings();
  // The temporary recording is gone although the journal row stays, so the two are cleaned up
  // independently of each other.
  const auto rows = storage::long_tasks(app->store);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].phase, "failed") << "a failed session keeps its journal as a recovery";
}

TEST_F(SessionTest, AFailedSegmentEndsTheRecordingByItselfWithTheServicesCode) {
  // The error comes after three frames, while the recording still runs and no finish was sent. Its
  // code must reach the Snapshot unchanged.
  service.script_stream(
      {StreamStep::send(
           R"({"type":"started","long_live_segment_supported":true,"resolved_model":"qwen3-asr-flash-realtime","max_pcm_bytes":2080000})"),
       StreamStep::send(R"({"type":"languageStatus","language_status":{"provider_accepted":true}})"),
       StreamStep{StreamStep::Kind::Frames, {}, 3},
       StreamStep::send(R"({"type":"error","code":"MANAGED_AUDIO_QUOTA_EXHAUSTED"})"),
       StreamStep::of(StreamStep::Kind::AnswerClose)});
  ASSERT_EQ(start(), "OK");
  // No stop: the stream's failure watcher ends the recording.
  ASSERT_TRUE(wait_stage(session::kError)) << int(stage());
  EXPECT_EQ(snapshot().error_code, "MANAGED_AUDIO_QUOTA_EXHAUSTED");
  ASSERT_TRUE(settle());
  EXPECT_EQ(audio_host->streams_alive("mic"), 0u);
  // Polled and not read once, since the file may go a little later than the tasks that settle
  // waits for.
  EXPECT_TRUE(wait_until([this](session::Controller&, const session::Snapshot&) {
    return temporary_recordings() == 0;
  })) << "the recording went into the history entry";
  const auto rows = storage::long_tasks(app->store);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].phase, "failed") << "kept as a recovery";
  EXPECT_EQ(service.streams().size(), 1u) << "a failed segment is not retried";
}

TEST_F(SessionTest, TheMaximumDurationStopsTheRecordingOnTheTestClock) {
  ASSERT_EQ(start(), "OK");
  // Waiting for frames takes real time, which does not count towards the maximum because the test
  // clock has not moved.
  ASSERT_TRUE(heard(*this, 3));
  clock->advance(timings_.dictation_maximum - 1s);
  // A stop that came too early would happen on another thread, so it gets real time to show before
  // the stage is read.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(stage(), session::kRecording);
  // This brings the clock to exactly the maximum, and the stop must come then, not one step later.
  // It ends like a stop by the user, with a result and no error code.
  clock->advance(1s);
  ASSERT_TRUE(wait_stage(session::kCompleted));
  EXPECT_EQ(snapshot().error_code, std::nullopt);
}

class SmallLimit : public SessionTest {
 public:
  // Static, because it is called for the base constructor's argument, before the object exists.
  static session::SessionTimings limits() {
    session::SessionTimings timings;
    // 6,400 bytes of 16-bit mono audio at 16 kHz are 3,200 samples, or 200 ms.
    timings.dictation_bytes = 6'400;
    return timings;
  }
  SmallLimit() : SessionTest(limits()) {}
};

TEST_F(SmallLimit, TheByteLimitStopsTheRecordingNormally) {
  ASSERT_EQ(start(), "OK");
  ASSERT_TRUE(wait_stage(session::kCompleted));
  const auto done = snapshot();
  EXPECT_EQ(done.error_code, std::nullopt);
  ASSERT_TRUE(done.final_text);
  EXPECT_TRUE(done.final_text->starts_with("w0")) << *done.final_text;
}

// A service segment whose budget is 1.5 s of audio (208,000 bytes less the 160,000 kept back).
std::vector<StreamStep> short_segment() {
  // There is no Frames step and no partial: the fake waits for the client to finish the segment
  // when its budget is used up. Text that reaches the Snapshot during the recording thus comes
  // from a confirmed segment.
  return {
      StreamStep::send(
          R"({"type":"started","long_live_segment_supported":true,"resolved_model":"qwen3-asr-flash-realtime","max_pcm_bytes":208000})"),
      StreamStep::send(R"({"type":"languageStatus","language_status":{"provider_accepted":true}})"),
      StreamStep::of(StreamStep::Kind::Finish), StreamStep{StreamStep::Kind::Final, R"(,"settlement_confirmed":true)"},
      StreamStep::of(StreamStep::Kind::AnswerClose)};
}

// `to` is not included, so (0, 3) gives 0, 1, 2 and equal bounds give an empty list.
std::vector<std::uint32_t> word_range(std::uint32_t from, std::uint32_t to) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = from; i < to; ++i) out.push_back(i);
  return out;
}

// Frames are joined because the byte offsets checked below do not have to fall on frame borders.
std::string audio_of(const fakes::RecordedStream& stream) {
  std::string all;
  for (const auto& frame : stream.frames) all += frame;
  return all;
}

TEST_F(SessionTest, ADictationRunsInServiceSegmentsEachRepeatingTheTailOfTheOneBefore) {
  // Silence follows the 60 words, so the microphone keeps delivering and a recording that outlasts
  // them still has audio to send.
  audio_host->add(platform::FileInput{.key = "mic",
                                      .uid = "mic",
                                      .name = "Mic",
                                      .config = {16'000, 1, platform::SampleFormat::I16},
                                      .samples = word_pcm(60),
                                      .frames_per_buffer = 1600,
                                      .speed = 1.0,
                                      .at_end = platform::FileInput::AtEnd::Silence});
  service.script_stream(short_segment());
  service.script_stream(short_segment());  // the third segment has the service's usual budget
  ASSERT_EQ(start(), "OK");
  const std::uint64_t id = current_session(*this);

  // The first segment is confirmed in the journal and its text reaches the Snapshot while the
  // recording goes on.
  std::vector<long_tasks::ConfirmedSegment> confirmed;
  // The list is copied out while polling, so the checks below work on one fixed reading even as
  // more segments are confirmed.
  ASSERT_TRUE(wait_until([&](session::Controller&, const session::Snapshot&) {
    const auto rows = storage::long_tasks(app->store);
    if (rows.size() == 1) confirmed = rows[0].segments;
    return !confirmed.empty();
  }));
  ASSERT_FALSE(service.streams().empty());
  // The first 48,000 bytes are the 1.5 s the segment may hold. The expected text is decoded from
  // what the fake really received, so the test does not depend on how long a word lasts.
  const std::string heard_first = audio_of(service.streams()[0]).substr(0, 48'000);
  EXPECT_EQ(confirmed[0], (long_tasks::ConfirmedSegment{0, 48'000, "qwen3-asr-flash-realtime",
                                                        fakes::words_text(fakes::decoded_words(heard_first))}));
  EXPECT_TRUE(confirmed[0].text.starts_with("w0 w1 w2")) << confirmed[0].text;
  ASSERT_TRUE(wait_until([&](session::Controller&, const session::Snapshot& s) {
    return s.partial_text && s.partial_text->starts_with(confirmed[0].text);
  }));
  // The stop waits until the third segment is under way, so that both seams exist and the count of
  // three below holds.
  ASSERT_TRUE(wait_until([&](session::Controller&, const session::Snapshot&) {
    const auto streams = service.streams();
    return streams.size() >= 3 && streams[2].frames.size() >= 3;
  }));
  dictation().finalize_recording(id, std::nullopt);
  ASSERT_TRUE(wait_stage(session::kCompleted)) << snapshot().error_code.value_or("-");

  const auto streams = service.streams();
  ASSERT_EQ(streams.size(), 3u);
  std::uint32_t last_word = 0;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    EXPECT_EQ(json::parse(streams[i].start)["session_purpose"], "long_live_segment") << i;
    const std::string audio = audio_of(streams[i]);
    const auto words = fakes::decoded_words(audio);
    // The stop comes at a moment in real time, so the last word differs from run to run. The
    // highest number heard sets the length of the expected text.
    if (!words.empty()) last_word = std::max(last_word, words.back());
    if (i == 0) continue;
    // The service heard the last half second of the segment before once more, first.
    const std::string before = audio_of(streams[i - 1]);
    ASSERT_GE(before.size(), 16'000u);
    // 16,000 bytes are half a second at 32,000 bytes a second. The repeat must be the whole first
    // frame of the next stream, not spread over several.
    const std::string tail = before.substr(before.size() - 16'000);
    EXPECT_EQ(streams[i].frames.at(0), tail) << i;
    const auto repeated = fakes::decoded_words(tail);
    // With no words in the tail the comparison below would match two empty lists and prove
    // nothing.
    ASSERT_GE(repeated.size(), 4u) << "the tail holds words: " << i;
    EXPECT_EQ(std::vector<std::uint32_t>(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(repeated.size())),
              repeated)
        << i;
  }
  // Every word once: the repeated tails were merged away.
  ASSERT_TRUE(snapshot().final_text);
  // A tail that was not merged would show its words twice at the seam, and one cut too far would
  // lose words; either breaks the run from 0 to the last word.
  EXPECT_EQ(*snapshot().final_text, fakes::words_text(word_range(0, last_word + 1)));
  ASSERT_TRUE(settle());
  EXPECT_TRUE(wait_until([this](session::Controller&, const session::Snapshot&) { return journal_rows() == 0; }))
      << "a result shown in the capsule closes its journal";
}

TEST_F(SessionTest, TwoQuickBroadcastsLeaveOnePageEventWhileThePublishedValuesShowBoth) {
  // Events left from the set-up are delivered first, so that the count taken next grows only by
  // what this test sends.
  main->run_pending();
  const auto before = events->payloads(session::kStateEvent).size();
  {
    // Both changes are made under the session lock that emit_locked asks for. The published values
    // are read inside it, which shows that they are set during the call and do not wait for the
    // main queue.
    session::SessionLock lock(dictation().session_mutex());
    auto& snapshot = app->session_state.snapshot;
    snapshot.task_version = 100;
    dictation().emit_locked(lock);
    EXPECT_EQ(shortcuts::published_task(), 100u);
    snapshot.task_version = 101;
    snapshot.stage = session::kArming;
    dictation().emit_locked(lock);
    EXPECT_EQ(shortcuts::published_task(), 101u);
    EXPECT_EQ(shortcuts::published_input_kind(), 1u);
  }
  const auto states_before = presentation->states.size();
  // Both broadcasts are due here, but one event goes out and it carries 101; the page never sees
  // 100. The presentation is also called once, with the newest stage.
  main->run_pending();
  const auto payloads = events->payloads(session::kStateEvent);
  ASSERT_EQ(payloads.size(), before + 1);
  EXPECT_EQ(json::parse(payloads.back())["taskVersion"], 101);
  ASSERT_EQ(presentation->states.size(), states_before + 1);
  EXPECT_EQ(presentation->states.back(), std::make_pair(1, std::uint64_t{101}));
  EXPECT_EQ(presentation->tooltips.back(), "阔维 \u00b7 准备录音");
}

// Cancels that end the session while its tasks wait at each of their awaits: the meter's timer, the
// partial and recorder channels and the deadline right after the start, the same after a partial,
// and the final recognition after the stop.
class CancelEverywhere : public SessionTest {
 public:
  // A trusted desktop with a focused text field inside a window gives the session a target to
  // capture. Only then does it hold handles whose release the tests can count.
  CancelEverywhere() {
    desktop->set_accessibility_trusted(true);
    desktop->set_frontmost(native::SimApplication::named(77, "org.example.editor"));
    const int window = desktop->add_element(native::SimElement::of(77, "AXWindow"));
    const int field = desktop->add_element(native::SimElement::of(77, "AXTextField", std::nullopt, window));
    desktop->set_application_focus(77, field, window);
  }

  void start_with_target() {
    session::StartArgs args;
    // The target is captured at the start itself, so the two handles exist from the first moment a
    // cancel can come.
    args.source = session::TargetSource::CaptureNow;
    ASSERT_EQ(start(std::move(args)), "OK");
    ASSERT_EQ(stage(), session::kRecording);
    EXPECT_EQ(desktop->live_handles(), 2) << "the session holds the target's element and window";
  }

  // `peer_reads`: the fake still reads the connection, so it sees it end.
  void expect_nothing_left(bool peer_reads = true) {
    // Settling comes first, because the session's tasks may own handles and streams until they
    // end.
    ASSERT_TRUE(settle());
    EXPECT_EQ(stage(), session::kIdle);
    EXPECT_EQ(desktop->live_handles(), 0);
    EXPECT_EQ(audio_host->streams_alive("mic"), 0u);
    // The last owner of the temporary recording may be a job that is still ending: wait for the file to go.
    EXPECT_TRUE(wait_until([this](session::Controller&, const session::Snapshot&) {
      return temporary_recordings() == 0;
    })) << temporary_recordings();
    // A cancelled session keeps no recovery, unlike a failed one, whose row stays with the phase
    // "failed".
    EXPECT_EQ(journal_rows(), 0u);
    if (!peer_reads) return;
    // An empty list passes as well. Each stream that did reach the fake must have seen its
    // connection end.
    ASSERT_TRUE(wait_until([this](session::Controller&, const session::Snapshot&) {
      // A stream cancelled before it connected never reached the fake.
      for (const auto& stream : service.streams())
        if (!stream.ended) return false;
      return true;
    }));
  }

  native::ScopedSimDesktop desktop;
};

TEST_F(CancelEverywhere, RightAfterTheStart) {
  start_with_target();
  // No id means the current session, and false means the cancel is not limited to a recording. The
  // code is set before the call returns, so it is read without waiting.
  dictation().cancel_recording_checked(std::nullopt, false);
  EXPECT_EQ(snapshot().error_code, "RECORDING_CANCELLED");
  expect_nothing_left(false);  // a stream cut short in its handshake may leave the fake waiting
}

TEST_F(CancelEverywhere, AfterAPartialArrived) {
  service.script_stream(script_with_partial());
  start_with_target();
  ASSERT_TRUE(wait_until([](session::Controller&, const session::Snapshot& s) { return s.partial_text.has_value(); }));
  // The recording-only form works here because the session still records; the next test shows it
  // refused after the stop.
  dictation().cancel_recording_checked(current_session(*this), true);
  expect_nothing_left();
}

TEST_F(CancelEverywhere, WhileTheFinalRecognitionIsAwaited) {
  // The fake stalls after the finish and never sends a final, so the session stays in its last
  // recognition until it is cancelled.
  service.script_stream(
      {StreamStep::send(
           R"({"type":"started","long_live_segment_supported":true,"resolved_model":"qwen3-asr-flash-realtime","max_pcm_bytes":2080000})"),
       StreamStep::send(R"({"type":"languageStatus","language_status":{"provider_accepted":true}})"),
       StreamStep::of(StreamStep::Kind::Finish), StreamStep::of(StreamStep::Kind::Stall)});
  start_with_target();
  ASSERT_TRUE(heard(*this, 1)) << "a stop before any audio fails the session instead";
  dictation().finalize_recording(current_session(*this), std::nullopt);
  EXPECT_EQ(stage(), session::kFinalizingAsr);
  dictation().cancel_recording_checked(std::nullopt, true);
  EXPECT_EQ(stage(), session::kFinalizingAsr) << "a recording-only cancel leaves the stop alone";
  dictation().cancel_recording_checked(std::nullopt, false);
  // Cancelled after the stop, the session ends without a code, whereas a cancel during the
  // recording leaves RECORDING_CANCELLED.
  EXPECT_EQ(snapshot().error_code, std::nullopt);
  expect_nothing_left(false);
}

TEST_F(CancelEverywhere, AtExitTheSessionEndsAndReleasesEverything) {
  start_with_target();
  // Destroying the app must itself end the session, since the counts are read right afterwards
  // without polling. expect_nothing_left cannot be used here because it needs the app.
  app.reset();
  EXPECT_EQ(desktop->live_handles(), 0);
  EXPECT_EQ(audio_host->streams_alive("mic"), 0u);
  EXPECT_EQ(temporary_recordings(), 0u);
}

}  // namespace
}  // namespace quorvel::testing
