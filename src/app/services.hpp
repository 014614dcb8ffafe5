// What the entry commands and the local-data cleanup ask of subsystems that own their own state:
// the history store, the file-task queue, the dictation session. Each is an
// interface; the stand-ins below serve until those subsystems take the calls over. Implementations
// are thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/failure.hpp"
#include "src/app/local_data_cleanup.hpp"
#include "src/history/record.hpp"
#include "src/personalization/personalization.hpp"
#include "src/settings/document.hpp"
#include "src/storage/local_store.hpp"

namespace quorvel::file_transcription {
class FileTasks;
}

namespace quorvel {

class HistoryClearing {
 public:
  // The files one history record owns.
  struct RecordFiles {
    std::vector<std::filesystem::path> owned;          // its recording asset and the ".pending" sibling
    std::optional<std::filesystem::path> plain_audio;  // the plain audio file of an older record
  };

  virtual ~HistoryClearing() = default;
  // Removes every history record with its retained recordings; true when anything was removed.
  // Takes the store mutex itself: raises history_audio_epoch, then deletes record by record.
  virtual bool clear_recording_rows() = 0;
  // Reads and opens the history record `id` with the store held; nothing when its row no longer
  // exists. Throws the history store's failures (reading, opening, checking the owned paths).
  virtual std::optional<RecordFiles> record_files(const storage::LocalStore::Locked& store, std::string_view id) = 0;
  // True only for a regular file directly inside the verified history-audio folder with a name the
  // history store accepts.
  virtual bool valid_history_audio_path(const std::filesystem::path& path) = 0;
};

class FileTaskActivity {
 public:
  virtual ~FileTaskActivity() = default;
  // True while a file task is being processed.
  virtual bool busy() const = 0;
  // Under the queue's lock, held only for the check: a task is being processed, or one is
  // "preparing", "queued" or "transcribing".
  virtual bool has_work() const = 0;
  // Removes every removable task with its row and work files after proving ownership of the work
  // folder; "FILE_TASK_BUSY" and removes nothing while a task is being processed.
  virtual local_data_cleanup::Step clear_for_cleanup() = 0;
  // Deletes the tasks made from the history record `history_id` (each one's working folder, row
  // and place in the queue, in queue order) and then announces the change, also when none was
  // linked. "FILE_TASK_BUSY" (nothing deleted) while one of them is being transcribed,
  // "FILE_TASK_DATA_INVALID" (a task id is no UUID), "FILE_CLEANUP_FAILED" (a folder stays), or
  // the store's failure; a failure leaves the tasks before it deleted and announces nothing.
  virtual void delete_history_tasks(std::string_view history_id) = 0;
  // Queues the re-transcription of a history recording with the settings, the vocabulary and the
  // user's billing confirmation: the session number that names it. Without a queue:
  // "FILE_TRANSCRIPTION_UNAVAILABLE".
  virtual std::uint64_t enqueue_history(const history::HistoryRecord&, const settings::DictationSettings&,
                                        const std::vector<personalization::VocabularyEvidence>&, bool) {
    throw Failure("FILE_TRANSCRIPTION_UNAVAILABLE");
  }
  // Under the queue's lock: cancels the task of the history re-transcription `session`; false when
  // no task carries that number (or its cancel failed).
  virtual bool cancel_history_session(std::uint64_t) { return false; }
  // The exit's share: no task starts any more, the running one is cancelled and the worker awaited.
  // From a plain thread; safe to call again.
  virtual void stop() {}
  // The queue itself, for the file-transcription commands; null without one.
  virtual file_transcription::FileTasks* queue() { return nullptr; }
};

class SessionActivity {
 public:
  virtual ~SessionActivity() = default;
  // Locks the session state. When no session work is in progress (no active phase, no recording
  // being finalised, no live recognition or its channel, no held insertion target, no background
  // job or pending clean-up, no capsule result action, nothing else of the session's own) and
  // `others_idle()`, asked under that lock, holds: drops the held results, hides the capsule,
  // broadcasts the state and answers whether anything was held. Otherwise changes nothing and
  // answers nothing.
  virtual std::optional<bool> clear_results_if_idle(const std::function<bool()>& others_idle) = 0;
  // Locks the session state; when a new session may start, runs `work` under that lock and
  // answers what it answers, otherwise answers false without running it. Until the session
  // controller takes this over, no session can be running: `work` runs.
  virtual bool run_if_can_start(const std::function<bool()>& work) { return work(); }
};

// Nothing in the program writes history records yet, so there is nothing to clear and no file a
// record could own.
class NoHistoryRecords final : public HistoryClearing {
 public:
  bool clear_recording_rows() override { return false; }
  std::optional<RecordFiles> record_files(const storage::LocalStore::Locked&, std::string_view) override {
    return std::nullopt;
  }
  bool valid_history_audio_path(const std::filesystem::path&) override { return false; }
};

// No file task can run before the file-task queue exists.
class NoFileTasks final : public FileTaskActivity {
 public:
  bool busy() const override { return false; }
  bool has_work() const override { return false; }
  local_data_cleanup::Step clear_for_cleanup() override { return {}; }
  void delete_history_tasks(std::string_view) override {}
};

// No dictation runs and no result is held before the session controller exists.
class NoSession final : public SessionActivity {
 public:
  std::optional<bool> clear_results_if_idle(const std::function<bool()>& others_idle) override {
    if (!others_idle()) return std::nullopt;
    return false;
  }
};

}  // namespace quorvel
