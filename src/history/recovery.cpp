/*
 * Gathers the ids of one kind of row under a single lock, then repairs each row separately, so
 * that an error in one is logged and the loop goes on. For a recording left unfinished, the files
 * are settled without the store lock; the lock is then taken again to judge the phase and write
 * both results at once. Rows without a recording are passed over.
 */
#include "src/history/recovery.hpp"

#include <cstdio>

#include "base/failure.hpp"
#include "base/log.hpp"
#include "src/history/recordings.hpp"
#include "src/history/storage.hpp"

namespace quorvel::history {
namespace {

bool in_progress(const RecordingLifecycle& lifecycle) {
  return lifecycle.phase == phase::kAsr || lifecycle.phase == phase::kText;
}

void mark_lost(RecordingLifecycle& lifecycle, std::string_view code) {
  lifecycle.asset_state = std::string(asset_state::kUnavailable);
  lifecycle.audio_error = std::string(code);
}

// The record's files settled: true when the record changed.
bool settle_files(const std::filesystem::path& root, HistoryRecord& record) {
  RecordingLifecycle& lifecycle = *record.recording;
  const bool pending = lifecycle.asset_state == asset_state::kPending;
  OwnedPaths paths;
  try {
    paths = owned_paths(root, record);
  } catch (const Failure&) {
    // Only a pending asset is still undecided; a settled one keeps its state even when its paths
    // cannot be worked out.
    if (!pending) return false;
    mark_lost(lifecycle, "LOCAL_HISTORY_AUDIO_INVALID");
    return true;
  }
  (void)std::remove(paths.pending.c_str());
  if (!pending) return false;
  // Retaining renames the file before it rewrites the row, so a stop between the two leaves a
  // pending row beside a finished WAV. A file that matches the recorded duration is therefore
  // adopted here.
  if (wav_matches(paths.wav, lifecycle.duration_ms)) {
    record.audio_path = paths.wav.string();
    lifecycle.asset_state = std::string(asset_state::kReady);
    lifecycle.audio_error.reset();
  } else {
    (void)std::remove(paths.wav.c_str());
    mark_lost(lifecycle, "LOCAL_HISTORY_AUDIO_SAVE_FAILED");
  }
  return true;
}

void recover_record(const storage::LocalStore& store, const std::string& id) {
  std::optional<HistoryRecord> record;
  {
    const auto locked = store.lock();
    record = read_record(locked, id);
  }
  if (!record || !record->recording) return;
  RecordingLifecycle& lifecycle = *record->recording;
  if (lifecycle.phase == phase::kDeleting) {
    // Passing true lets the row go even if its asset is still pending.
    discard_recording(store, id, lifecycle.attempt_id, true);
    return;
  }
  if (lifecycle.asset_state != asset_state::kPending && !in_progress(lifecycle)) return;

  bool changed = settle_files(store.history_audio_dir(), *record);
  const auto locked = store.lock();
  if (in_progress(lifecycle)) {
    const Permission now = permission(locked);
    // With history off or the epoch moved on, the phase stays as it is and only a file result can
    // be written.
    if (now.enabled && now.epoch == lifecycle.permission_epoch) {
      record->status = std::string(status::kInterrupted);
      lifecycle.phase = std::string(phase::kInterrupted);
      record->error_summary = std::string(kTaskInterrupted);
      changed = true;
    }
  }
  if (changed) update_record(locked, *record);
}

}  // namespace

void recover(const storage::LocalStore& store) {
  // The ids are copied out so that the lock is released before recover_record takes it again.
  std::vector<std::string> ids;
  try {
    const auto locked = store.lock();
    auto query = locked.db().prepare("SELECT id FROM local_entries WHERE kind=?1");
    query.bind(1, kRowKind);
    while (query.step()) ids.push_back(query.column_text(0));
  } catch (const std::exception& error) {
    log::warn("history_recovery_failure", {}, failure_code(error));
    return;
  }
  for (const auto& id : ids) {
    try {
      recover_record(store, id);
    } catch (const std::exception& error) { log::warn("history_recovery_failure", {}, failure_code(error)); }
  }
}

}  // namespace quorvel::history
