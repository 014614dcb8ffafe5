/*
 * Control runs from retain_recording into keep, which asks recheck for a verdict on each side of
 * the file write and acts on it. recheck works under the lock keep holds, whereas
 * discard_recording takes the lock itself and so is called after the locked block has ended.
 * Standard exceptions leaving keep are turned by retain_recording into one of two codes, and the
 * cancel flag is looked at once more after success and failure alike.
 */
#include "src/history/retain.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/failure.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "native/qv.h"
#include "src/history/storage.hpp"

namespace quorvel::history {
namespace {

namespace fs = std::filesystem;

// Go carries on with the capture, Yield gives up this capture's file without deleting the row, and
// Discard removes row and files together.
enum class Step { Go, Yield, Discard };

// The row as it stands now, against the capture's own attempt; under the store lock.
Step recheck(const storage::LocalStore::Locked& locked, const HistoryRecord& base, const std::atomic<bool>& cancelled,
             bool after_write) {
  auto stored = read_record(locked, base.id);
  if (!stored || !stored->recording || stored->recording->attempt_id != base.recording->attempt_id ||
      stored->recording->task_id != base.recording->task_id) {
    // A missing row or another attempt is an ordinary yield, but a row that is there without a
    // recording is an error.
    if (stored && !stored->recording) throw Failure("LOCAL_HISTORY_INVALID", "the record keeps no recording");
    return Step::Yield;
  }
  if (stored->recording->phase == phase::kDeleting || (after_write && cancelled.load(std::memory_order_acquire)))
    return Step::Discard;
  const Permission now = permission(locked);
  // Before the write the stored row's epoch is compared, afterwards the one the capture started
  // with. If that was 4 and a clear raised the setting to 5 during the write, 5 != 4 marks the
  // audio unavailable and yields.
  const std::int64_t epoch = after_write ? base.recording->permission_epoch : stored->recording->permission_epoch;
  if (!now.enabled || now.epoch != epoch) {
    stored->recording->asset_state = std::string(asset_state::kUnavailable);
    stored->recording->audio_error = std::string(kSavingDisabled);
    try {
      update_record(locked, *stored);
    } catch (const std::exception&) { rethrow_as(std::string(kSaveFailed)); }
    return Step::Yield;
  }
  return Step::Go;
}

void remove_quietly(const fs::path& path) { (void)std::remove(path.c_str()); }

// The mode is set separately because create_directories leaves an existing folder's permissions
// alone.
void make_folder(const fs::path& root) {
  std::error_code error;
  fs::create_directories(root, error);
  if (error || ::chmod(root.c_str(), 0700) != 0)
    throw Failure(std::string(kAudioSaveFailed), "the recordings folder cannot be made");
}

// A NUL inside the path would cut the C string short and name another file, so such a path is
// skipped. The call's result is ignored, so it cannot undo a recording already kept.
void exclude_from_backup(const fs::path& path) {
  const std::string& text = path.native();
  if (!text::valid_utf8(text) || text.find('\0') != std::string::npos) return;
  (void)qv_exclude_from_backup(text.c_str());
}

bool chain_has(const std::exception& error, std::string_view code) {
  for (const auto* link : failure_chain(error))
    if (std::string_view(link->what()) == code) return true;
  return false;
}

// Steps of the write that end in a discard, a yield or the kept recording.
void keep(const storage::LocalStore& store, const HistoryRecord& base, const protected_audio::ProtectedAudio& audio,
          const std::atomic<bool>& cancelled, const RetainHooks& hooks) {
  const fs::path& root = store.history_audio_dir();
  const OwnedPaths paths = owned_paths(root, base);
  if (cancelled.load(std::memory_order_acquire)) {
    discard_recording(store, base.id, base.recording->attempt_id, true);
    return;
  }
  // Declared outside the locked block so that the verdict outlives the lock.
  Step step;
  {
    const auto locked = store.lock();
    step = recheck(locked, base, cancelled, false);
  }
  if (step == Step::Discard) discard_recording(store, base.id, base.recording->attempt_id, true);
  if (step != Step::Go) return;

  make_folder(root);
  // A partly written file is removed whatever was thrown, and the error then goes on to the
  // caller.
  try {
    write_recording_audio_from(TargetOptions{}, paths.pending, audio, hooks.write);
  } catch (...) {
    remove_quietly(paths.pending);
    throw;
  }

  {
    // One lock spans the second check, the rename and the row update, so no other holder of the
    // lock sees the steps between them.
    const auto locked = store.lock();
    step = recheck(locked, base, cancelled, true);
    if (step == Step::Go) {
      if (::rename(paths.pending.c_str(), paths.wav.c_str()) != 0)
        throw Failure(std::string(kAudioSaveFailed), std::generic_category().message(errno));
      if (hooks.after_rename) hooks.after_rename();
      // The row is read afresh because its text or phase may have advanced during the write;
      // saving `base` would undo that.
      auto stored = read_record(locked, base.id);
      if (!stored || !stored->recording) throw Failure(std::string(kSaveFailed));
      stored->audio_path = paths.wav.string();
      stored->recording->asset_state = std::string(asset_state::kReady);
      stored->recording->audio_error.reset();
      try {
        update_record(locked, *stored);
      } catch (const std::exception&) { rethrow_as(std::string(kSaveFailed)); }
      exclude_from_backup(paths.wav);
      return;
    }
  }
  // A discard unlinks the pending file itself; after a yield only this capture's own pending file
  // is left to remove.
  if (step == Step::Discard) discard_recording(store, base.id, base.recording->attempt_id, true);
  else remove_quietly(paths.pending);
}

}  // namespace

std::optional<std::string> retain_recording(const storage::LocalStore& store, const HistoryRecord& base,
                                            const protected_audio::ProtectedAudio& audio,
                                            const std::atomic<bool>& cancelled, const RetainHooks& hooks) {
  std::optional<std::string> code;
  try {
    if (!base.recording) throw Failure("LOCAL_HISTORY_INVALID", "the record keeps no recording");
    keep(store, base, audio, cancelled, hooks);
  } catch (const std::exception& error) {
    try {
      recording_audio_failed(store, base);
    } catch (const std::exception&) {
      // the loss could not be recorded; the code below still reaches the session
    }
    // The save code may be nested under another error, so the whole chain is searched; without it
    // the failure counts as an audio one.
    code = std::string(chain_has(error, kSaveFailed) ? kSaveFailed : kAudioSaveFailed);
    log::warn("history_save_failure", {{"target", kCaptureLogTarget}, {"stage", "audio"}}, *code);
  }
  // This catches a cancel that arrived after the last check in keep, even when the recording has
  // just been kept.
  if (cancelled.load(std::memory_order_acquire)) {
    try {
      discard_recording(store, base.id, base.recording ? base.recording->attempt_id : std::string(), true);
    } catch (const std::exception&) {
      // a failed discard leaves the row marked for the next start
    }
  }
  return code;
}

}  // namespace quorvel::history
