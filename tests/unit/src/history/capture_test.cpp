/*
 * Drives a history capture from start to end against an SQLite store and checks the row, the wav
 * file, the change notifications and the journal job along the way. A normal start writes the
 * entry first and its recording second, with one notification for each, so tests wait for two
 * before they go on. A delivery, an error, a cancel, an interruption or the loss of the last
 * reference then ends the capture. The writes run on the runtime's executor, so tests wait for a
 * number of notes or poll, and WriteGate stops the wav write midway to place a competing event
 * inside it.
 */
#include "src/history/capture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "src/long_tasks/rows.hpp"
#include "src/runtime/runtime.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/history_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace quorvel::history {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Note = std::optional<std::string>;
using Notes = std::vector<Note>;

// An upper bound for waits, not a fixed delay: a passing test goes on once its condition holds.
constexpr auto kPatience = 30s;

// Every call of the change notifier, in order.
class NoteLog {
 public:
  // The returned function keeps a pointer to this log, so the log must outlive whatever may still
  // notify. A note without a value reports a change; one with a value carries a failure code.
  ChangeNotifier notifier() {
    return [this](Note code) {
      std::lock_guard lock(mutex_);
      notes_.push_back(std::move(code));
      changed_.notify_all();
    };
  }
  // The notes once there are at least `count` of them (all there are after the patience).
  Notes wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    // Waiting releases the mutex, so notifiers can append meanwhile. The predicate also covers
    // notes that came before the call.
    changed_.wait_for(lock, kPatience, [&] { return notes_.size() >= count; });
    return notes_;
  }
  // Does not wait, so it suits checks that nothing further has arrived after some other step has
  // settled.
  Notes now() {
    std::lock_guard lock(mutex_);
    return notes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Notes notes_;
};

bool eventually(const std::function<bool()>& done) { return quorvel::testing::eventually(done, kPatience); }

// Holds the recording's write after its first chunk until released.
class WriteGate {
 public:
  // The hook keeps a pointer to the gate, so the gate must stay alive until the write is over. It
  // serves one write: a promise can be set only once.
  RetainHooks hooks(std::function<void()> while_held = {}) {
    RetainHooks hooks;
    hooks.write.after_chunk = [this, while_held](std::uint64_t written) {
      // For the default 12,800 bytes the totals are 3200, 6400, 9600 and 12,800, and only the
      // first one stops here.
      if (written != 3200) return;
      // Runs on the writing thread before the gate reports itself reached, so its effect is in
      // place when wait_reached returns.
      if (while_held) while_held();
      reached_.set_value();
      released_.get_future().wait();
    };
    return hooks;
  }
  void wait_reached() { ASSERT_EQ(reached_future_.wait_for(kPatience), std::future_status::ready); }
  // Must be called once, or the writer stays blocked. The promise keeps its value, so a release
  // that comes before the writer waits is not lost.
  void release() { released_.set_value(); }

 private:
  std::promise<void> reached_;
  // Initialised from reached_, so it must be declared after it.
  std::future<void> reached_future_ = reached_.get_future();
  std::promise<void> released_;
};

class HistoryCaptureTest : public HistoryTest {
 public:
  // A dictation record as the session builds it, carrying texts the capture must clear.
  static HistoryRecord dictation() {
    HistoryRecord record = plain("left over");
    record.recognition_text = "left over";
    return record;
  }

  // Without an epoch the session counts as started under the current one; passing an older value
  // plays a session that began before history was cleared.
  std::shared_ptr<HistoryCapture> start(std::uint64_t bytes = 4 * 3200, RetainHooks hooks = {},
                                        std::optional<std::int64_t> epoch = std::nullopt) {
    std::vector<std::vector<std::uint8_t>> chunks;
    // Cuts the audio into chunks of 3200 bytes with the rest in the last one: 8000 bytes give
    // 3200, 3200 and 1600.
    for (std::uint64_t at = 0; at < bytes; at += 3200)
      chunks.push_back(pcm(std::min<std::uint64_t>(3200, bytes - at), at));
    auto audio = TemporaryRecording::of(scratch.path() / ("rec-" + new_id() + ".qaudio"), chunks);
    return HistoryCapture::start(dictation(), context(std::move(hooks)), 42, epoch.value_or(current().epoch),
                                 styles::AppIdentity{std::string("org.example.editor"), std::nullopt, "editor"}, audio,
                                 bytes);
  }
  HistoryCapture::Context context(RetainHooks hooks = {}) {
    return {store, runtime.executor(), notes.notifier(), std::move(hooks)};
  }
  // Starts a capture and waits until its entry and recording are written.
  std::shared_ptr<HistoryCapture> written() {
    auto capture = start();
    // Two notes without a code mean that both the entry and the recording succeeded.
    EXPECT_EQ(notes.wait_for(2), (Notes{std::nullopt, std::nullopt}));
    return capture;
  }
  long_tasks::Job job() { return long_tasks::Job::create(store, {}); }
  // Looks the job up in the store, which tells whether it would be found again later, while live()
  // asks the job object.
  bool journal_has(const long_tasks::Job& job) {
    for (const auto& record : long_tasks::read_long_tasks(store))
      if (record.id == job.id()) return true;
    return false;
  }
  // Checks the row, the finished wav and the pending file together, so a leftover of any of them
  // fails.
  bool gone(const HistoryRecord& base) {
    const OwnedPaths paths = paths_of(base);
    return !stored(base.id) && !present(paths.wav) && !present(paths.pending);
  }
  // Makes SQLite abort the given statement, INSERT or UPDATE, for history rows. Rows of other
  // kinds can still be written, which lets the journal record its failure.
  void refuse_writes(std::string_view statement) {
    store.lock().db().execute(
        "CREATE TRIGGER refuse BEFORE " + std::string(statement) +
        " ON local_entries WHEN NEW.kind='history_v1' BEGIN SELECT RAISE(ABORT,'disk full'); END");
  }

  // Declared before the runtime and so destroyed after it: the notifier points into this log.
  NoteLog notes;
  runtime::Runtime runtime{runtime::RuntimeLimits{2, {}}};
};

TEST_F(HistoryCaptureTest, FollowsTheDictationFromAsrThroughTextToCompleted) {
  // The shortest recording accepted: 8000 bytes are 250 ms, at 32 bytes per millisecond.
  auto capture = start(8'000);
  ASSERT_TRUE(capture);
  const HistoryRecord& base = capture->base_record();
  EXPECT_EQ(notes.wait_for(2), (Notes{std::nullopt, std::nullopt}));

  const HistoryRecord first = *stored(base.id);
  EXPECT_EQ(first.status, "processing");
  // The "left over" texts of dictation() are gone: start clears them before the first write.
  EXPECT_EQ(first.final_text, "");
  EXPECT_EQ(first.recognition_text, std::nullopt);
  ASSERT_TRUE(first.target_application);
  EXPECT_EQ(first.target_application->process_name, "editor");
  const RecordingLifecycle& life = *first.recording;
  EXPECT_EQ(life.task_id, "42");
  EXPECT_EQ(life.attempt_id.size(), 36u);
  // Position 14 of the 36 characters holds the version digit of a UUID, here 4 for a random one.
  EXPECT_EQ(life.attempt_id[14], '4');
  EXPECT_EQ(life.permission_epoch, current().epoch);
  EXPECT_EQ(life.phase, "asr");
  EXPECT_EQ(life.asset_state, "ready");
  EXPECT_EQ(life.asset_name, base.id + "." + life.attempt_id + ".wav");
  EXPECT_EQ(life.duration_ms, 250u);
  EXPECT_EQ(life.audio_error, std::nullopt);
  const OwnedPaths paths = paths_of(base);
  EXPECT_EQ(first.audio_path, paths.wav.string());
  EXPECT_TRUE(wav_matches(paths.wav, 250));
  // Once the wav is in place, no pending file may remain beside it.
  EXPECT_FALSE(present(paths.pending));

  capture->set_recognized_text("one two three");
  // update_recovery takes a whole record, so the recognised text is added to a copy of the base.
  HistoryRecord recognised = base;
  recognised.recognition_text = capture->recognized_text();
  capture->update_recovery(recognised, phase::kText, std::nullopt);
  EXPECT_EQ(notes.wait_for(3).size(), 3u);
  EXPECT_EQ(stored(base.id)->recording->phase, "text");
  EXPECT_EQ(stored(base.id)->recording->asset_state, "ready");

  const long_tasks::Job journal = job();
  HistoryRecord final_record = recognised;
  final_record.final_text = "One, two, three.";
  final_record.status = "completed";
  persist_delivery(final_record, DeliveryKind::Confirmed, capture, journal);
  EXPECT_EQ(notes.wait_for(4), (Notes(4, std::nullopt)));
  const HistoryRecord last = *stored(base.id);
  EXPECT_EQ(last.recording->phase, "completed");
  EXPECT_EQ(last.recording->delivery, "confirmed");
  EXPECT_EQ(last.final_text, "One, two, three.");
  EXPECT_EQ(last.audio_path, paths.wav.string());
  // The journal may end a moment after the last notification, so this is polled rather than read
  // once.
  EXPECT_TRUE(eventually([&] { return !journal.live(); }));
  EXPECT_FALSE(journal_has(journal));
  EXPECT_TRUE(capture->finished());
}

// One byte short of the 8000 that make 250 ms. start then returns null and leaves neither a row
// nor a note.
TEST_F(HistoryCaptureTest, ARecordingUnder250MillisecondsGetsNoCapture) {
  EXPECT_EQ(start(7'999), nullptr);
  EXPECT_TRUE(list_history(store).empty());
  EXPECT_TRUE(notes.now().empty());
}

TEST_F(HistoryCaptureTest, CancelDiscardsTheEntryAndItsRecording) {
  auto capture = written();
  const HistoryRecord base = capture->base_record();
  capture->cancel();
  // The discard gives a note of its own after the two for the entry and the recording.
  EXPECT_EQ(notes.wait_for(3).size(), 3u);
  EXPECT_TRUE(gone(base));
  EXPECT_TRUE(capture->cancelled());
  capture->cancel();  // a second cancel does nothing
  EXPECT_FALSE(capture->take_outcome());
}

TEST_F(HistoryCaptureTest, DroppingTheLastReferenceDiscardsAnUnfinishedEntry) {
  auto capture = written();
  // A copy, because the capture is released before the paths and id are checked.
  const HistoryRecord base = capture->base_record();
  capture.reset();
  EXPECT_EQ(notes.wait_for(3).size(), 3u);
  EXPECT_TRUE(gone(base));
}

// While the writer still owns the file, cancel cannot finish the removal. It marks the row as
// "deleting", which the list skips, and the writer removes the row and files when it comes to its
// end.
TEST_F(HistoryCaptureTest, CancelDuringTheWavWriteHidesTheEntryAtOnceAndTheWriterRemovesIt) {
  WriteGate gate;
  auto capture = start(4 * 3200, gate.hooks());
  const HistoryRecord base = capture->base_record();
  gate.wait_reached();
  capture->cancel();
  EXPECT_TRUE(eventually([&] { return stored(base.id) && stored(base.id)->recording->phase == "deleting"; }));
  EXPECT_TRUE(list_history(store).empty());
  EXPECT_EQ(notes.wait_for(2).size(), 2u);  // written, then the cancel's discard
  gate.release();
  // The third note comes from the writer after its removal, so the checks below no longer race
  // with it.
  EXPECT_EQ(notes.wait_for(3).size(), 3u);
  EXPECT_EQ(notes.now(), (Notes(3, std::nullopt)));
  EXPECT_TRUE(gone(base));
}

TEST_F(HistoryCaptureTest, HistoryClearedDuringTheWavWriteKeepsNoRecording) {
  WriteGate gate;
  // The rows are cleared while the writer is held, so it finds its entry missing when it goes on
  // and must drop the file.
  auto capture = start(4 * 3200, gate.hooks([this] { clear_recording_rows(store); }));
  const HistoryRecord base = capture->base_record();
  gate.wait_reached();
  gate.release();
  EXPECT_EQ(notes.wait_for(2), (Notes{std::nullopt, std::nullopt}));
  EXPECT_TRUE(gone(base));

  // Later writes of the outlived capture are refused; the journal is still ended.
  const long_tasks::Job journal = job();
  persist_delivery(base, DeliveryKind::Confirmed, capture, journal);
  EXPECT_TRUE(eventually([&] { return !journal.live(); }));
  EXPECT_TRUE(gone(base));
  // The count stays at two: a refused write is silent and does not bring the row back.
  EXPECT_EQ(notes.now().size(), 2u);
}

// Unlike clearing, switching history off leaves the row in place. Only the recording is given up,
// and the reason is kept in audio_error.
TEST_F(HistoryCaptureTest, HistorySwitchedOffDuringTheWavWriteMarksTheRecordingUnavailable) {
  WriteGate gate;
  auto capture = start(4 * 3200, gate.hooks([this] { switch_history(false); }));
  const HistoryRecord base = capture->base_record();
  gate.wait_reached();
  gate.release();
  EXPECT_EQ(notes.wait_for(2), (Notes{std::nullopt, std::nullopt}));
  const HistoryRecord after = *stored(base.id);
  EXPECT_EQ(after.recording->asset_state, "unavailable");
  EXPECT_EQ(after.recording->audio_error, "HISTORY_SAVING_DISABLED");
  EXPECT_FALSE(present(paths_of(base).wav));
  EXPECT_FALSE(present(paths_of(base).pending));

  HistoryRecord recognised = base;
  recognised.recognition_text = "late";
  capture->update_recovery(recognised, phase::kText, std::nullopt);
  const long_tasks::Job journal = job();
  persist_delivery(recognised, DeliveryKind::Confirmed, capture, journal);
  EXPECT_TRUE(eventually([&] { return !journal.live(); }));
  // Both later writes were refused, so the row still has the phase it had during recognition,
  // while the journal has ended.
  EXPECT_EQ(stored(base.id)->recording->phase, "asr");
  EXPECT_EQ(notes.now().size(), 2u);
}

// The first write refused by rule: nothing stored, no notification, the delivery ends the journal.
struct Refusal {
  const char* name;
  std::function<void(HistoryCaptureTest&)> before;
  // Evaluated after `before`, so a case can name an epoch relative to the one its own change
  // produced.
  std::function<std::int64_t(HistoryCaptureTest&)> session_epoch;
};

TEST_F(HistoryCaptureTest, AFirstWriteRefusedByRuleStoresNothing) {
  const Refusal cases[] = {
      {"history switched off since the session started", [](auto& t) { t.switch_history(false); },
       [](auto& t) { return t.current().epoch; }},
      {"history cleared since the session started", [](auto& t) { t.raise(); },
       [](auto& t) { return t.current().epoch - 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the switch made by the case before, so that each case starts with history on.
    switch_history(true);
    c.before(*this);
    // In the second case raise() has moved the epoch on, and current minus one is the stale value
    // the session began with. The first case passes the current epoch, so there the switch alone
    // causes the refusal.
    auto capture = start(4 * 3200, {}, c.session_epoch(*this));
    // A refusal by rule still yields a capture, unlike a recording that is too short.
    ASSERT_TRUE(capture);
    const long_tasks::Job journal = job();
    persist_delivery(capture->base_record(), DeliveryKind::Confirmed, capture, journal);
    EXPECT_TRUE(eventually([&] { return !journal.live(); }));
    EXPECT_TRUE(gone(capture->base_record()));
    EXPECT_TRUE(notes.now().empty());
    // A refusal by rule is no failure, so no code is reported.
    EXPECT_EQ(capture->audio_failure_code(), std::nullopt);
  }
}

TEST_F(HistoryCaptureTest, TheInterruptionAtExitIsStoredAndWinsOverALaterDelivery) {
  auto capture = written();
  const HistoryRecord base = capture->base_record();
  capture->set_recognized_text("half a sentence");
  // Returns true when the interruption was stored within the limit.
  EXPECT_TRUE(capture->interrupt_and_wait_blocking(std::chrono::seconds(60)));
  const HistoryRecord after = *stored(base.id);
  EXPECT_EQ(after.recording->phase, "interrupted");
  EXPECT_EQ(after.status, "interrupted");
  EXPECT_EQ(after.error_summary, "HISTORY_TASK_INTERRUPTED");
  // The text set on the capture is stored even though no update_recovery carried it.
  EXPECT_EQ(after.recognition_text, "half a sentence");
  EXPECT_EQ(notes.now().size(), 2u);

  const long_tasks::Job journal = job();
  // The capture is already finished, so this delivery changes nothing, and the journal stays live
  // as the way to recover the text.
  persist_delivery(base, DeliveryKind::Confirmed, capture, journal);
  runtime.spawn(capture->interrupt_and_wait()).join_blocking();  // already finished: completes at once
  // Dropping a finished capture must not discard its entry, as it would for an unfinished one.
  capture.reset();
  EXPECT_TRUE(journal.live());
  EXPECT_TRUE(journal_has(journal));
  EXPECT_EQ(stored(base.id)->recording->phase, "interrupted");
}

TEST_F(HistoryCaptureTest, AnInterruptionBeforeTheFirstWriteSettledWaitsForIt) {
  WriteGate gate;
  auto capture = start(4 * 3200, gate.hooks());
  const HistoryRecord base = capture->base_record();
  // Asked for while the first chunk is being held or even before, so it has to wait for the write.
  // Once joined, the interrupted phase must be in the row and must not be overwritten by the
  // writer.
  auto exit = runtime.spawn(capture->interrupt_and_wait());
  gate.wait_reached();
  gate.release();
  exit.join_blocking();
  EXPECT_EQ(stored(base.id)->recording->phase, "interrupted");
  EXPECT_EQ(notes.wait_for(2).size(), 2u);
}

TEST_F(HistoryCaptureTest, ADroppedDeliveryCompletionStoresUnconfirmed) {
  auto capture = written();
  const HistoryRecord base = capture->base_record();
  const long_tasks::Job journal = job();
  {
    HistoryRecord final_record = base;
    final_record.final_text = "kept";
    // Leaving the scope without a reported delivery makes the destructor store the record as
    // unconfirmed, so the final text is not lost.
    DeliveryCompletion completion(final_record, capture, journal);
  }
  EXPECT_EQ(notes.wait_for(3).size(), 3u);
  const HistoryRecord after = *stored(base.id);
  EXPECT_EQ(after.recording->phase, "completed");
  EXPECT_EQ(after.recording->delivery, "unconfirmed");
  EXPECT_EQ(after.final_text, "kept");
  EXPECT_TRUE(eventually([&] { return !journal.live(); }));
}

TEST_F(HistoryCaptureTest, ADeliveryCompletionWhoseRecordWasTakenStoresNothing) {
  auto capture = written();
  const long_tasks::Job journal = job();
  {
    DeliveryCompletion completion(capture->base_record(), capture, journal);
    // Taking the record passes the duty to store it to the caller. The destructor then finds
    // nothing to do, and the capture stays open in its "asr" phase.
    EXPECT_TRUE(completion.take_record());
    EXPECT_FALSE(completion.holds_record());
  }
  EXPECT_FALSE(capture->finished());
  EXPECT_EQ(stored(capture->base_record().id)->recording->phase, "asr");
  EXPECT_TRUE(journal.live());
}

// Without a capture the delivery alone decides the journal: ended when confirmed or not
// attempted, failed (kept as a recovery) when unconfirmed or failed.
TEST_F(HistoryCaptureTest, WithoutACaptureTheDeliverySettlesTheJournal) {
  struct Case {
    DeliveryKind kind;
    bool ended;
  };
  for (const Case c : {Case{DeliveryKind::NotAttempted, true}, Case{DeliveryKind::Confirmed, true},
                       Case{DeliveryKind::Unconfirmed, false}, Case{DeliveryKind::Failed, false}}) {
    SCOPED_TRACE(std::string(delivery_name(c.kind)));
    const long_tasks::Job journal = job();
    persist_delivery(plain("text"), c.kind, nullptr, journal);
    EXPECT_EQ(journal.live(), !c.ended);
    // An ended job leaves the store, while a failed one stays there with its phase.
    EXPECT_EQ(journal_has(journal), !c.ended);
    if (!c.ended) EXPECT_EQ(journal.record().phase, "failed");
  }
  // A dropped completion counts as unconfirmed here too, so the job is kept as failed.
  const long_tasks::Job dropped = job();
  { DeliveryCompletion completion(plain("text"), nullptr, dropped); }
  EXPECT_EQ(dropped.record().phase, "failed");
}

// The lifecycle phase is "failed" in both cases, but the status depends on the text. Without text
// the entry fails and the code goes to error_summary; with "raw words" it completes with them as
// final text, and the code goes to processing_failure.
TEST_F(HistoryCaptureTest, TheErrorCompletionKeepsTheRecognisedTextOrTheSafeError) {
  struct Case {
    std::optional<std::string> recognised;
    std::string_view status;
    std::optional<std::string> summary;
    std::optional<std::string> processing_failure;
    std::string_view final_text;
  };
  const Case cases[] = {
      {std::nullopt, "failed", "ASR_STREAM_FAILED", std::nullopt, ""},
      {"raw words", "completed", std::nullopt, "ASR_STREAM_FAILED", "raw words"},
  };
  for (const auto& c : cases) {
    // A log for each case, so the counts start from zero.
    NoteLog local;
    auto audio = TemporaryRecording::of(scratch.path() / (new_id() + ".qaudio"), {pcm(8'000)});
    auto capture = HistoryCapture::start(dictation(), {store, runtime.executor(), local.notifier(), {}}, 1,
                                         current().epoch, std::nullopt, audio, 8'000);
    local.wait_for(2);
    capture->set_recognized_text(c.recognised);
    // Only the code before the colon is stored; the detail behind it must not appear in the row.
    capture->complete_error("ASR_STREAM_FAILED: the stream closed");
    EXPECT_EQ(local.wait_for(3).size(), 3u);
    const HistoryRecord after = *stored(capture->base_record().id);
    EXPECT_EQ(after.recording->phase, "failed");
    EXPECT_EQ(after.status, c.status);
    EXPECT_EQ(after.error_summary, c.summary);
    EXPECT_EQ(after.processing_failure, c.processing_failure);
    EXPECT_EQ(after.final_text, c.final_text);
    EXPECT_EQ(after.target_application, std::nullopt);
  }
}

TEST_F(HistoryCaptureTest, AFailedRecordingNotifiesItsCodeAndKeepsTheRow) {
  quorvel::testing::LogCapture log;
  // The temporary recording holds fewer bytes than the recorder counted.
  auto audio = TemporaryRecording::make(
      scratch.path() / "short.qaudio", [](std::uint64_t i) { return i == 0 ? pcm(3200) : std::vector<std::uint8_t>(); },
      12'800);
  auto capture = HistoryCapture::start(dictation(), context(), 3, current().epoch, std::nullopt, audio, 12'800);
  // The entry is written, then the failure is reported with its code, then the row's change to
  // "unavailable" is announced.
  EXPECT_EQ(notes.wait_for(3), (Notes{std::nullopt, "LOCAL_HISTORY_AUDIO_SAVE_FAILED", std::nullopt}));
  EXPECT_EQ(capture->audio_failure_code(), "LOCAL_HISTORY_AUDIO_SAVE_FAILED");
  const HistoryRecord after = *stored(capture->base_record().id);
  EXPECT_EQ(after.recording->asset_state, "unavailable");
  EXPECT_EQ(after.recording->audio_error, "LOCAL_HISTORY_AUDIO_SAVE_FAILED");
  EXPECT_FALSE(present(paths_of(capture->base_record()).pending));
  EXPECT_NE(log.text().find("history_save_failure target=quorvel_macos_lib::history_capture stage=audio "
                            "code=LOCAL_HISTORY_AUDIO_SAVE_FAILED"),
            std::string::npos)
      << log.text();
}

TEST_F(HistoryCaptureTest, AFailedFirstWriteReportsItsCodeAndKeepsTheJournal) {
  quorvel::testing::LogCapture log;
  const HistoryRecord earlier = plain("an earlier dictation");
  insert(earlier);
  // Set after the earlier record is in, as that insert would be refused too.
  refuse_writes("INSERT");
  auto capture = start();
  EXPECT_EQ(notes.wait_for(1), (Notes{"HISTORY_SAVE_FAILED"}));
  EXPECT_EQ(capture->audio_failure_code(), "HISTORY_SAVE_FAILED");
  const long_tasks::Job journal = job();
  persist_delivery(capture->base_record(), DeliveryKind::Confirmed, capture, journal);
  // A failed write keeps the journal as failed, whereas a refusal by rule ends it: here the text
  // would otherwise be lost.
  EXPECT_TRUE(eventually([&] { return journal.record().phase == "failed"; }));
  EXPECT_TRUE(journal_has(journal));
  EXPECT_FALSE(stored(capture->base_record().id));
  EXPECT_EQ(stored(earlier.id), earlier);
  EXPECT_NE(log.text().find("history_save_failure target=quorvel_macos_lib::history_capture stage=recording "
                            "code=HISTORY_SAVE_FAILED"),
            std::string::npos)
      << log.text();
}

TEST_F(HistoryCaptureTest, AFailedFinalUpdateReportsItsCodeAndLosesNothingStored) {
  quorvel::testing::LogCapture log;
  auto capture = written();
  const HistoryRecord before = *stored(capture->base_record().id);
  // Installed only after the entry and its recording are written, so the final update is the one
  // that fails.
  refuse_writes("UPDATE");
  const long_tasks::Job journal = job();
  persist_delivery(capture->base_record(), DeliveryKind::Confirmed, capture, journal);
  EXPECT_EQ(notes.wait_for(3).back(), "HISTORY_SAVE_FAILED");
  EXPECT_EQ(capture->audio_failure_code(), "HISTORY_SAVE_FAILED");
  EXPECT_TRUE(eventually([&] { return journal.record().phase == "failed"; }));
  EXPECT_TRUE(journal_has(journal));
  // The row must equal its state before the attempt, with no half-applied delivery.
  EXPECT_EQ(stored(before.id), before);
  EXPECT_TRUE(wav_matches(paths_of(before).wav, before.recording->duration_ms));
  EXPECT_NE(log.text().find("history_save_failure target=quorvel_macos_lib::history_capture stage=result "
                            "code=HISTORY_SAVE_FAILED"),
            std::string::npos)
      << log.text();
}

TEST(HistorySafeError, PassesOnlyCodesHistoryMayShow) {
  struct Case {
    std::string message;
    std::string code;
  };
  // The code ends at a colon, a space or a newline; a hyphen does not end it but spoils it. Lower
  // case and well-formed codes outside the permitted set give the general code. The length limit
  // is 96: "ASR_" with 92 letters passes, with 93 it does not. A bare "AI_" passes, so that prefix
  // needs nothing after it.
  const Case cases[] = {
      {"ASR_STREAM_FAILED: the socket closed", "ASR_STREAM_FAILED"},
      {"AI_", "AI_"},
      {"EMPTY_RESULT", "EMPTY_RESULT"},
      {"MANAGED_AUDIO_QUOTA_EXHAUSTED", "MANAGED_AUDIO_QUOTA_EXHAUSTED"},
      {"LOCAL_DATABASE_FAILED\nmore", "LOCAL_DATABASE_FAILED"},
      {"HISTORY_SAVE_FAILED detail", "HISTORY_SAVE_FAILED"},
      {"asr_stream_failed", "HISTORY_ACTION_FAILED"},
      {"SESSION_BUSY", "HISTORY_ACTION_FAILED"},
      {"", "HISTORY_ACTION_FAILED"},
      {"ASR_" + std::string(92, 'X'), "ASR_" + std::string(92, 'X')},
      {"ASR_" + std::string(93, 'X'), "HISTORY_ACTION_FAILED"},
      {"ASR_STREAM-FAILED", "HISTORY_ACTION_FAILED"},
      {"AUTH_EXPIRED_LATER", "HISTORY_ACTION_FAILED"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_error(c.message), c.code) << c.message;
}

}  // namespace
}  // namespace quorvel::history
