/*
 * Drives retain_recording, which turns a pending row and its temporary recording into a stored
 * WAV, and recover, which settles what an interrupted run left behind. State lives in two places,
 * the database row and the files on disk, and the tests check that both agree after each outcome.
 * RetainHooks lets a test step in after a chunk or after the rename, either to change the store or
 * to freeze a child process until it is killed. Tests of retain_recording call start() first,
 * because it inserts the row and fills the shared `audio`.
 */
#include "src/history/retain.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include "src/history/recovery.hpp"
#include "tests/support/failure_of.hpp"
#include "tests/support/history_fixture.hpp"

namespace quorvel::history {
namespace {

using namespace testing;
namespace fs = std::filesystem;

class HistoryRetain : public HistoryTest {
 public:
  // A record as its capture wrote it, in the current epoch, with a recording of `chunks` x 3200 bytes.
  HistoryRecord start(std::size_t chunks = 4) {
    // The record carries the epoch read at this moment, so a later raise() makes it outdated.
    HistoryRecord base = captured(current().epoch);
    // Derived from the byte count so that the finished WAV matches its row; recovery relies on
    // that agreement when it decides whether to keep a file.
    base.recording->duration_ms = chunks * 3200 / kBytesPerMillisecond;
    insert(base);
    std::vector<std::vector<std::uint8_t>> parts;
    // Offsets run on from chunk to chunk, so the parts joined equal pcm(chunks * 3200).
    for (std::size_t i = 0; i < chunks; ++i) parts.push_back(pcm(3200, i * 3200));
    audio = TemporaryRecording::of(scratch.path() / ("rec-" + base.id + ".qaudio"), parts);
    return base;
  }
  // True only when both the final name and the pending name are absent, which is the expected end
  // of each attempt that did not keep its audio.
  bool no_files(const HistoryRecord& record) {
    const OwnedPaths paths = paths_of(record);
    return !present(paths.wav) && !present(paths.pending);
  }

  std::shared_ptr<protected_audio::ProtectedAudio> audio;
  // Handed to retain_recording by reference, so a hook can set it while the write is under way.
  std::atomic<bool> cancelled{false};
};

TEST_F(HistoryRetain, KeepsTheRecordingUnderItsFinalName) {
  const HistoryRecord base = start();
  EXPECT_EQ(retain_recording(store, base, *audio, cancelled), std::nullopt);
  const HistoryRecord after = *stored(base.id);
  const OwnedPaths paths = paths_of(base);
  EXPECT_EQ(after.recording->asset_state, "ready");
  EXPECT_EQ(after.audio_path, paths.wav.string());
  EXPECT_FALSE(present(paths.pending));
  const auto wav = read_bytes(paths.wav);
  // Skips the 44 header bytes and compares only the samples.
  EXPECT_EQ(std::vector<std::uint8_t>(wav.begin() + 44, wav.end()), pcm(4 * 3200));
  EXPECT_EQ(list_history(store).at(0).audio_path, paths.wav.string());
}

// What happens to the entry while its recording is half written, and what the writer leaves.
struct DuringWrite {
  const char* name;
  // Runs inside the writer's chunk hook, so it changes the store in the middle of
  // retain_recording.
  std::function<void(HistoryRetain&, const HistoryRecord&)> act;
  // Whether the row should still exist afterwards. The expected error below is compared only when
  // it does, hence the empty strings for rows that go.
  bool row_stays;
  std::string_view audio_error;
};

TEST_F(HistoryRetain, WhatHappensDuringTheWriteWins) {
  // The first four cases must end without a row, the last two with a row whose audio is
  // unavailable. Cancelling only sets a flag, so there it is retain_recording itself that has to
  // remove the row.
  const DuringWrite cases[] = {
      {"history cleared", [](HistoryRetain& t, const HistoryRecord&) { clear_recording_rows(t.store); }, false, ""},
      {"entry deleted", [](HistoryRetain& t, const HistoryRecord& r) { delete_history(t.store, r.id); }, false, ""},
      {"capture cancelled", [](HistoryRetain& t, const HistoryRecord&) { t.cancelled = true; }, false, ""},
      {"history switched off and in-progress entries discarded",
       [](HistoryRetain& t, const HistoryRecord& r) {
         t.switch_history(false);
         t.raise();
         discard_recording(t.store, r.id, r.recording->attempt_id, false);
       },
       false, ""},
      {"epoch raised", [](HistoryRetain& t, const HistoryRecord&) { t.raise(); }, true, kSavingDisabled},
      {"history switched off", [](HistoryRetain& t, const HistoryRecord&) { t.switch_history(false); }, true,
       kSavingDisabled},
  };
  for (const auto& c : cases) {
    // Earlier cases leave history off, the flag set or the epoch raised. The switch and the flag
    // are restored before start(), which then reads whatever epoch is current.
    switch_history(true);
    cancelled = false;
    const HistoryRecord base = start();
    RetainHooks hooks;
    bool acted = false;
    hooks.write.after_chunk = [&](std::uint64_t written) {
      // Acts once, at 6,400 of 12,800 bytes, when a pending file exists but is incomplete. An
      // exact comparison works because chunks are 3,200 bytes; the check on `acted` below catches
      // a hook that never fired.
      if (written == 2 * 3200 && !acted) {
        acted = true;
        c.act(*this, base);
      }
    };
    // No error is returned even though the audio was not kept: giving way to a newer decision does
    // not count as a failed save.
    EXPECT_EQ(retain_recording(store, base, *audio, cancelled, hooks), std::nullopt) << c.name;
    EXPECT_TRUE(acted) << c.name;
    const auto after = stored(base.id);
    EXPECT_EQ(after.has_value(), c.row_stays) << c.name;
    if (after) {
      EXPECT_EQ(after->recording->asset_state, "unavailable") << c.name;
      EXPECT_EQ(after->recording->audio_error, c.audio_error) << c.name;
      EXPECT_FALSE(after->audio_path) << c.name;
    }
    EXPECT_TRUE(no_files(base)) << c.name;
  }
}

TEST_F(HistoryRetain, AnEpochThatMovedBeforeTheWriteWritesNothing) {
  const HistoryRecord base = start();
  // Raised after start(), so `base` holds the old epoch before the writer begins.
  raise();
  RetainHooks hooks;
  int chunks = 0;
  hooks.write.after_chunk = [&](std::uint64_t) { ++chunks; };
  EXPECT_EQ(retain_recording(store, base, *audio, cancelled, hooks), std::nullopt);
  // Cleanup alone would also leave no files; the zero count shows that no chunk was written at
  // all.
  EXPECT_EQ(chunks, 0);
  EXPECT_EQ(stored(base.id)->recording->audio_error, "HISTORY_SAVING_DISABLED");
  EXPECT_TRUE(no_files(base));
}

TEST_F(HistoryRetain, AFailedWriteMarksTheRecordingLostAndLeavesNoPendingFile) {
  const HistoryRecord base = start();
  // Claims two bytes more than the file holds, so the write cannot complete. The caller gets the
  // general save code, which is also stored in the row.
  const protected_audio::ProtectedAudio longer(audio->path(), test_key(), audio->bytes() + 2);
  EXPECT_EQ(retain_recording(store, base, longer, cancelled), "LOCAL_HISTORY_AUDIO_SAVE_FAILED");
  const HistoryRecord after = *stored(base.id);
  EXPECT_EQ(after.recording->asset_state, "unavailable");
  EXPECT_EQ(after.recording->audio_error, "LOCAL_HISTORY_AUDIO_SAVE_FAILED");
  EXPECT_TRUE(no_files(base));
  (void)fs::remove(audio->path());  // `longer` and `audio` share the file; each removes it once
}

TEST_F(HistoryRetain, ALinkPlantedAtThePendingPathIsNeverWrittenThrough) {
  const fs::path canary = scratch.path() / "canary";
  write_text(canary, "keep");
  const HistoryRecord base = start();
  // Only the directory comes from the throwaway record. The name is built from this record's asset
  // name, because the link has to sit exactly where the writer creates its pending file.
  fs::create_symlink(canary, paths_of(captured()).pending.parent_path() / (base.recording->asset_name + ".pending"));
  EXPECT_EQ(retain_recording(store, base, *audio, cancelled), "LOCAL_HISTORY_AUDIO_SAVE_FAILED");
  EXPECT_EQ(read_bytes(canary), std::vector<std::uint8_t>({'k', 'e', 'e', 'p'}));
  EXPECT_EQ(stored(base.id)->recording->asset_state, "pending");  // nothing provable to mark
}

// A writer in a child process stopped for good at a chosen point, the way a crash or a forced
// quit stops it; the parent then starts again on the same data.
class HistoryCrash : public HistoryRetain {
 protected:
  // MidWrite stops while only the pending file exists. AfterRename stops when the WAV has its
  // final name but the row still says pending.
  enum class Point { MidWrite, AfterRename };

  // Forks a writer that reports over a pipe when it reaches the point and then sleeps, so the
  // parent can kill it there. SIGKILL lets no destructor or handler run in the child, which is
  // what leaves the files and the row half done. Call start() first: the child reads the inherited
  // `audio`.
  void crash_at(Point point, const HistoryRecord& base) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      auto signal_and_wait = [&] {
        (void)!::write(ready[1], "x", 1);
        for (;;) ::pause();
      };
      try {
        // An SQLite connection must not be carried across a fork, so the child opens its own store
        // and does not touch the inherited one. The assignment changes only the child's copy of
        // the fixture.
        credentials = std::make_unique<CredentialCache>();
        const storage::LocalStore own = storage::LocalStore::open(dirs(), *credentials);
        RetainHooks hooks;
        if (point == Point::MidWrite)
          hooks.write.after_chunk = [&](std::uint64_t written) {
            // With 100 chunks the total is 320,000 bytes, so this stops the child at 160,000,
            // after the fiftieth chunk.
            if (written >= audio->bytes() / 2) signal_and_wait();
          };
        else hooks.after_rename = signal_and_wait;
        std::atomic<bool> never{false};
        (void)retain_recording(own, base, *audio, never, hooks);
      } catch (...) {}
      ::_exit(3);  // reaching here means the point was never hit
    }
    ::close(ready[1]);
    // The parent has closed its write end by now. If the child exits early, the pipe reaches end
    // of file: poll returns 1, read returns 0 and `hit` is false without waiting the full minute.
    pollfd wait_for{ready[0], POLLIN, 0};
    const int polled = ::poll(&wait_for, 1, 60'000);
    char byte = 0;
    const bool hit = polled == 1 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    // The child is killed and reaped before the assertions, so a failed one leaves no process
    // behind.
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(hit) << "the writer never reached the crash point";
    // Tells death by signal from the child's own exit with status 3.
    ASSERT_TRUE(WIFSIGNALED(status));
  }
};

TEST_F(HistoryCrash, KilledMidWriteTheRecordStillPointsAtNothingAndTheNextStartMarksItLost) {
  const HistoryRecord base = start(100);
  crash_at(Point::MidWrite, base);
  const OwnedPaths paths = paths_of(base);
  EXPECT_EQ(*stored(base.id), base);  // the old state
  EXPECT_TRUE(present(paths.pending));
  EXPECT_FALSE(present(paths.wav));
  EXPECT_FALSE(list_history(store).at(0).audio_path);

  // A newly opened store stands for the next program start, reading only what reached the disk.
  recover(open_store());
  const HistoryRecord after = *stored(base.id);
  EXPECT_EQ(after.recording->asset_state, "unavailable");
  EXPECT_EQ(after.recording->audio_error, "LOCAL_HISTORY_AUDIO_SAVE_FAILED");
  EXPECT_EQ(after.recording->phase, "interrupted");
  EXPECT_EQ(after.status, "interrupted");
  EXPECT_EQ(after.error_summary, "HISTORY_TASK_INTERRUPTED");
  EXPECT_FALSE(after.audio_path);
  EXPECT_TRUE(no_files(base));
}

TEST_F(HistoryCrash, KilledAfterTheRenameTheNextStartKeepsTheCompleteWav) {
  const HistoryRecord base = start(100);
  crash_at(Point::AfterRename, base);
  const OwnedPaths paths = paths_of(base);
  EXPECT_EQ(stored(base.id)->recording->asset_state, "pending");  // the row was not rewritten yet
  EXPECT_TRUE(present(paths.wav));
  EXPECT_FALSE(list_history(store).at(0).audio_path);  // not shown while pending

  recover(open_store());
  const HistoryRecord after = *stored(base.id);
  EXPECT_EQ(after.recording->asset_state, "ready");
  EXPECT_EQ(after.audio_path, paths.wav.string());
  EXPECT_EQ(after.recording->phase, "interrupted");
  // The file is complete for the row's duration, which is what allows recovery to finish the job
  // instead of discarding the audio.
  EXPECT_TRUE(wav_matches(paths.wav, base.recording->duration_ms));
  EXPECT_EQ(list_history(store).at(0).audio_path, paths.wav.string());
}

TEST_F(HistoryRetain, RecoveryRepairsEachKindOfLeftover) {
  const std::int64_t epoch = current().epoch;
  // Marked for deletion: discarded with its files.
  HistoryRecord deleting = captured(epoch, phase::kDeleting, asset_state::kPending);
  // A WAV that is cut short: removed, recording lost.
  HistoryRecord cut = captured(epoch, phase::kText, asset_state::kPending);
  // 100 ms would need 3,200 bytes of samples, while the file written below holds ten characters,
  // so it cannot match.
  cut.recording->duration_ms = 100;
  // Completed with its asset ready: untouched.
  HistoryRecord done = captured(epoch, phase::kCompleted, asset_state::kReady);
  // In progress under an older epoch: files settled, phase left alone.
  HistoryRecord older = captured(epoch - 1, phase::kAsr, asset_state::kUnavailable);
  // Its asset name names another attempt: marked invalid, nothing removed.
  HistoryRecord foreign = captured(epoch, phase::kCompleted, asset_state::kPending);
  // The name combines the right entry with a fresh id, so it does not belong to the record's own
  // attempt.
  foreign.recording->asset_name = asset_name(foreign.id, new_id());
  for (const auto* r : {&deleting, &cut, &done, &older, &foreign}) insert(*r);
  write_text(paths_of(deleting).wav, "w");
  write_text(paths_of(cut).wav, "RIFF short");
  write_text(paths_of(cut).pending, "p");
  // A single byte is no valid WAV, yet it must survive: recovery does not judge the content of an
  // asset that is already ready.
  write_text(paths_of(done).wav, "w");
  write_text(paths_of(older).pending, "p");
  const fs::path foreign_file = root / foreign.recording->asset_name;
  write_text(foreign_file, "f");

  recover(store);
  EXPECT_FALSE(stored(deleting.id));
  EXPECT_FALSE(present(paths_of(deleting).wav));
  const HistoryRecord cut_after = *stored(cut.id);
  EXPECT_EQ(cut_after.recording->audio_error, "LOCAL_HISTORY_AUDIO_SAVE_FAILED");
  EXPECT_EQ(cut_after.recording->phase, "interrupted");
  EXPECT_TRUE(no_files(cut));
  EXPECT_EQ(*stored(done.id), done);
  EXPECT_TRUE(present(paths_of(done).wav));
  EXPECT_EQ(stored(older.id)->recording->phase, "asr");
  EXPECT_FALSE(present(paths_of(older).pending));
  const HistoryRecord foreign_after = *stored(foreign.id);
  EXPECT_EQ(foreign_after.recording->asset_state, "unavailable");
  EXPECT_EQ(foreign_after.recording->audio_error, "LOCAL_HISTORY_AUDIO_INVALID");
  // A file that cannot be tied to the record's attempt is left on disk; only the row changes.
  EXPECT_TRUE(present(foreign_file));
}

}  // namespace
}  // namespace quorvel::history
