// The file-task queue: every stored task in queue order, the slot of the one task the worker runs,
// each task's working folder (named by its id) under the tasks root "file-transcription", and the
// event "quorvel://file-task-changed". Every change is saved as that task's row before the list
// changes. Thread-safe: one mutex over the list, the running slot and the stopping flag, taken
// after the local-data lock and before the store's; the change callback runs with it released.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/mutex.hpp"
#include "src/file_transcription/route.hpp"
#include "src/file_transcription/task.hpp"
#include "src/runtime/task.hpp"
#include "src/runtime/watch.hpp"
#include "src/storage/local_store.hpp"

namespace quorvel::file_transcription {

inline constexpr std::string_view kTasksFolder = "file-transcription";
inline constexpr std::string_view kTaskChangedEvent = "quorvel://file-task-changed";
inline constexpr std::string_view kTaskBusy = "FILE_TASK_BUSY";
inline constexpr std::string_view kTaskNotFound = "FILE_TASK_NOT_FOUND";
inline constexpr std::string_view kCancelled = "FILE_CANCELLED";
inline constexpr std::string_view kStorageFailed = "FILE_STORAGE_FAILED";
inline constexpr std::string_view kFormatUnsupported = "FILE_FORMAT_UNSUPPORTED";
inline constexpr std::string_view kBatchLimit = "FILE_BATCH_LIMIT";
inline constexpr std::size_t kMaxBatch = 15;

// The id of the history record a task's result goes to: its base record's id, else the version-5
// UUID (OID namespace) of "quorvel-macos/file-transcription-history/" + the task id.
std::string history_id(const FileTask& task);

// The lower-cased extension of a file name ("wav", "mp3", "m4a" or "aac"), or nothing when the name
// has no dot after its first character or another extension.
std::optional<std::string> audio_extension(const std::filesystem::path& path);

// The admission check of a batch: 1 to 15 paths ("FILE_BATCH_LIMIT"), a route file transcription
// takes (its code), and each name an audio file by its extension ("FILE_FORMAT_UNSUPPORTED").
// The files are not opened. Throws the code.
void validate_batch(const std::vector<std::filesystem::path>& paths, const settings::DictationSettings& settings,
                    const ProviderHosts& hosts);

// Makes a copied file private: mode 0600 (the system's error text on failure), excluded from backups.
void private_file(const std::filesystem::path& path);

// The task the worker runs: its id, the flag every guarded change and the decoder read, and the
// signal its waits watch. cancel() and shutdown raise both.
struct RunningTask {
  std::string id;
  std::shared_ptr<std::atomic<bool>> cancelled;
  std::shared_ptr<runtime::Watch<bool>> cancel_signal;
};

// What clearing the file tasks found: the codes of what stayed (sorted, each once) and whether
// anything was deleted.
struct CleanupOutcome {
  std::vector<std::string> issues;
  bool removed = false;
};

class FileTasks {
 public:
  // `notify` sends "quorvel://file-task-changed"; `root` holds the tasks' working folders.
  FileTasks(storage::LocalStore store, std::filesystem::path root, std::function<void()> notify,
            const ProviderHosts& hosts = ProviderHosts::built_in());
  // Stops the worker and waits for it.
  ~FileTasks();
  FileTasks(const FileTasks&) = delete;
  FileTasks& operator=(const FileTasks&) = delete;

  // Creates the tasks root (0700), reads the stored tasks, oldest first (a row that cannot be read,
  // or a task that breaks the record's rules, is logged and left out as it is stored), applies the
  // start-up transitions, removes the files they leave behind, writes the tasks back in one
  // transaction and removes the folders named like a task id that no row owns (never through a
  // link). A root that cannot be made is logged. Throws the store's failure.
  void load() QV_EXCLUDES(mutex_);

  const storage::LocalStore& store() const { return store_; }
  const std::filesystem::path& root() const { return root_; }
  const ProviderHosts& hosts() const { return hosts_; }
  std::filesystem::path folder(std::string_view id) const { return root_ / std::string(id); }

  std::vector<FileTask> tasks() const QV_EXCLUDES(mutex_);
  // A copy of the task, or "FILE_TASK_NOT_FOUND".
  FileTask task(std::string_view id) const QV_EXCLUDES(mutex_);
  // The result of a completed task, or "FILE_RESULT_UNAVAILABLE".
  std::string completed_text(std::string_view id) const QV_EXCLUDES(mutex_);
  // True while the worker runs a task.
  bool busy() const QV_EXCLUDES(mutex_);
  // A task runs, or one is "preparing", "queued" or "transcribing".
  bool has_work() const QV_EXCLUDES(mutex_);
  bool stopping() const QV_EXCLUDES(mutex_);
  void notify() const { notify_(); }

  // ---- commands ---------------------------------------------------------------------------------
  // Appends new tasks (their folders made by the caller), saved together: "FILE_TASK_BUSY" once
  // stopping, or the store's failure; nothing added on failure.
  void append(std::vector<FileTask> tasks) QV_EXCLUDES(mutex_);
  // Moves every "awaitingConsent" task to "preparing" and stores the cloud consent in the same
  // transaction; "FILE_TASK_STATE_INVALID" unless `id` itself awaits consent.
  void confirm_consent(std::string_view id) QV_EXCLUDES(mutex_);
  // Cancels a "preparing", "queued" or "transcribing" task: "cancelled", or "billingUncertain" on
  // a cloud route with a segment in flight; a waiting task's folder goes unless history holds its
  // result. "FILE_TASK_NOT_FOUND", "FILE_TASK_STATE_INVALID", or the save's failure (no change).
  void cancel(std::string_view id) QV_EXCLUDES(mutex_);
  // Cancels the task queued from history as `session`; false when none carries that number.
  bool cancel_history_session(std::uint64_t session) QV_EXCLUDES(mutex_);
  // Deletes a "failed", "blockedQuota", "awaitingConsent" or "billingUncertain" task with its
  // folder and row: "FILE_TASK_BUSY", "FILE_TASK_NOT_FOUND", "FILE_TASK_STATE_INVALID",
  // "FILE_CLEANUP_FAILED" (its folder stays), or the row deletion's failure.
  void remove(std::string_view id) QV_EXCLUDES(mutex_);
  // Deletes the tasks whose result goes to the history record `history_id` (each one's working
  // folder, row and place in the queue, in queue order), then announces the change, also when none
  // was linked. "FILE_TASK_BUSY" (nothing deleted) while one of them is being processed,
  // "FILE_TASK_DATA_INVALID" (a task id is no UUID), "FILE_CLEANUP_FAILED" (the tasks root is not a
  // real folder, or a folder stays), or the store's failure; a failure leaves the tasks before it
  // deleted and announces nothing.
  void delete_history_tasks(std::string_view history_id) QV_EXCLUDES(mutex_);
  // The page's list: one view per task, newest first (task_view.hpp).
  json::Ordered list() const QV_EXCLUDES(mutex_);

  // Runs a failed, quota-blocked or billing-uncertain task again under `config`: in place (its
  // missing segments) or, when every segment has text, as a new task linked from it. Codes in
  // order: the route's, "FILE_TASK_BUSY", "FILE_TASK_NOT_FOUND", "FILE_SOURCE_UNAVAILABLE", the
  // preview's, "FILE_CONFIG_CHANGED", "FILE_BILLING_CONFIRMATION_REQUIRED",
  // "FILE_REPROCESS_CONFIRMATION_REQUIRED", then those of the work; a failure changes nothing.
  void retry_current(std::string_view id, const FileConfig& config, std::string_view expected_fingerprint,
                     bool billing_confirmed, bool full_reprocess_confirmed) QV_EXCLUDES(mutex_);
  // Queues the re-transcription of a history record, reusing the unfinished task that serves it:
  // the session number (milliseconds since the epoch) that names it. "FILE_TASK_BUSY" while any
  // task runs, "HISTORY_SOURCE_UNAVAILABLE", "FILE_FORMAT_UNSUPPORTED", "FILE_STORAGE_FAILED", a
  // copy failure, or retry_current's codes on the reuse path.
  std::uint64_t enqueue_history(const history::HistoryRecord& record, const FileConfig& config, bool billing_confirmed)
      QV_EXCLUDES(mutex_);
  // Deletes every task whose folder holds only its source copy and "normalized.pcm" (regular files,
  // never through a link, never recursively), with its row. Nothing in the root itself is deleted.
  CleanupOutcome clear_for_cleanup() QV_EXCLUDES(mutex_);

  // ---- the worker ------------------------------------------------------------------------------
  // Reserves the first "preparing" or "queued" task unless one runs or the queue is stopping.
  std::optional<RunningTask> reserve_next() QV_EXCLUDES(mutex_);
  std::optional<RunningTask> running() const QV_EXCLUDES(mutex_);
  // Puts task `id` into the running slot (none: empties it) without a notification.
  void set_running(std::optional<std::string> id) QV_EXCLUDES(mutex_);
  // Empties the running slot, then notifies.
  void finish_running() QV_EXCLUDES(mutex_);
  // The guarded change: "FILE_CANCELLED" when the running task is this one and was cancelled,
  // "FILE_TASK_NOT_FOUND"; the change on a copy, saved alone ("FILE_STORAGE_FAILED" on failure) and
  // put into the list even when the save failed; then notifies. Answers the changed copy.
  FileTask update(std::string_view id, const std::function<void(FileTask&)>& change) QV_EXCLUDES(mutex_);
  // Under the lock, on the task in the list (none: nothing happens, false): `change` given the
  // stopping flag; when it answers true the task is saved alone and replaced when that worked, or,
  // when the save failed and `unsaved` is given, replaced after `unsaved` marked it. Answers whether
  // a save succeeded. No notification.
  bool settle(std::string_view id, const std::function<bool(FileTask&, bool stopping)>& change,
              const std::function<void(FileTask&)>& unsaved = {}) QV_EXCLUDES(mutex_);
  // Keeps the worker's join handle for shutdown.
  void set_worker(runtime::Task<void> worker) QV_EXCLUDES(worker_mutex_);
  // Sets stopping, cancels the running task and waits at most kWorkerStopLimit for the worker to end
  // (from a plain thread, never a runtime worker). Safe to call again.
  void shutdown() QV_EXCLUDES(mutex_, worker_mutex_);
  // How long shutdown waits for the worker to end after cancelling it.
  static constexpr std::chrono::milliseconds kWorkerStopLimit{5000};

 private:
  FileTask* find(std::string_view id) QV_REQUIRES(mutex_);
  bool running_is(std::string_view id) const QV_REQUIRES(mutex_);
  void save_alone(const FileTask& task) const;
  // The new task of a retry that must run everything again (lock held).
  void create_replacement(FileTask& old_task, const FileConfig& config, const std::string& fingerprint)
      QV_REQUIRES(mutex_);

  storage::LocalStore store_;
  std::filesystem::path root_;
  std::function<void()> notify_;
  const ProviderHosts& hosts_;
  mutable Mutex mutex_;
  std::vector<FileTask> tasks_ QV_GUARDED_BY(mutex_);
  std::optional<RunningTask> running_ QV_GUARDED_BY(mutex_);
  bool stopping_ QV_GUARDED_BY(mutex_) = false;
  Mutex worker_mutex_;
  std::optional<runtime::Task<void>> worker_ QV_GUARDED_BY(worker_mutex_);
};

}  // namespace quorvel::file_transcription
