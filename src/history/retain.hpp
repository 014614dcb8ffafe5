// Keeping a dictation's recording beside its history record: the protected temporary recording
// written as "<id>.<attempt>.wav.pending", renamed into place and the record marked "ready", with
// the row re-read under the store lock before and after the write so that a discard, a history
// clear, a switch-off or a new epoch that happened meanwhile wins. The store lock is never held
// while the file is written. Blocking; run on the blocking pool, never with the store mutex held.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "src/history/record.hpp"
#include "src/history/recordings.hpp"
#include "src/recordings/protected_audio.hpp"
#include "src/storage/local_store.hpp"

namespace quorvel::history {

inline constexpr std::string_view kSavingDisabled = "HISTORY_SAVING_DISABLED";
inline constexpr std::string_view kSaveFailed = "HISTORY_SAVE_FAILED";
inline constexpr std::string_view kAudioSaveFailed = "LOCAL_HISTORY_AUDIO_SAVE_FAILED";
// The log target of a dictation's history capture.
inline constexpr std::string_view kCaptureLogTarget = "quorvel_macos_lib::history_capture";

struct RetainHooks {
  WriteHooks write;
  // Runs after the ".pending" file was renamed to its final name, before the row is rewritten.
  std::function<void()> after_rename;
};

// Writes and keeps the recording of `base` (the record as its capture first wrote it, with its
// lifecycle). Answers nothing when the recording was kept or yielded by rule, or the audio
// failure code ("HISTORY_SAVE_FAILED" or "LOCAL_HISTORY_AUDIO_SAVE_FAILED") after recording the
// loss with recording_audio_failed. A set `cancelled` discards the entry when the work ends.
std::optional<std::string> retain_recording(const storage::LocalStore& store, const HistoryRecord& base,
                                            const protected_audio::ProtectedAudio& audio,
                                            const std::atomic<bool>& cancelled, const RetainHooks& hooks = {});

}  // namespace quorvel::history
