/*
 * Keeps the list of file tasks in memory and in the store, and hands them one at a time to a
 * worker. Changes are made on copies under mutex_, saved, and then put in the list, so a failed
 * save normally leaves the list as it was; update and settle define their own exceptions. Methods
 * that announce a change call notify_ after releasing the lock, so the receiver can read the tasks
 * again. A worker takes a task with reserve_next, records progress through update and settle, and
 * gives it back with finish_running; cancel and shutdown reach it through the shared signals in
 * running_.
 */
#include "src/file_transcription/file_tasks.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "base/failure.hpp"
#include "base/log.hpp"
#include "base/posix_file.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "src/file_transcription/config.hpp"
#include "src/file_transcription/recovery.hpp"
#include "src/platform/backup_exclusion.hpp"
#include "src/platform/directory_handle.hpp"

namespace quorvel::file_transcription {
namespace {

// This prefix and the namespace below feed history_id. Changing either gives existing tasks
// without a history base a different record id, and delete_history_tasks would no longer find them
// by their old one.
constexpr std::string_view kHistoryNamePrefix = "quorvel-macos/file-transcription-history/";
constexpr std::string_view kOidNamespace = "6ba7b812-9dad-11d1-80b4-00c04fd430c8";
constexpr std::string_view kCleanupFailed = "FILE_CLEANUP_FAILED";

// The statuses cancel accepts and has_work counts: waiting for the worker or being handled by it.
bool at_work(TaskStatus status) {
  return status == TaskStatus::Preparing || status == TaskStatus::Queued || status == TaskStatus::Transcribing;
}

// Removes what the start-up transitions leave behind; a failure is only logged.
void remove_leftovers(const std::filesystem::path& folder, RestartCleanup cleanup) {
  // The error_code overloads report failures instead of throwing, and a path that does not exist
  // is no error, so nothing needs to be tested beforehand.
  std::error_code error;
  if (cleanup == RestartCleanup::WholeFolder) std::filesystem::remove_all(folder, error);
  else std::filesystem::remove(folder / kNormalizedAudioName, error);
  if (error) log::warn("file_task_leftover_remove_failed", {{"error", error.message()}}, "FILE_CLEANUP_FAILED");
}

// Removes a task folder whose removal is only tidying; a failure is only logged.
void remove_folder_quietly(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::remove_all(folder, error);
  if (error) log::warn("file_task_folder_remove_failed", {{"error", error.message()}}, kCleanupFailed);
}

// A stored task whose source copy is not one of the four names could lead the worker and the
// clearing to a file outside its folder; one over 24 hours would never run.
void check_stored(const FileTask& task) {
  // The rest after the prefix must equal an extension exactly: "source.wav" passes, while
  // "source.a.wav" and "source./../x.wav" are refused.
  constexpr std::string_view prefix = "source.";
  const std::string_view copy = task.source_copy;
  const std::string_view extension = copy.starts_with(prefix) ? copy.substr(prefix.size()) : std::string_view();
  if (extension != "wav" && extension != "mp3" && extension != "m4a" && extension != "aac")
    throw Failure(std::string(kTaskDataInvalid), "the source copy is misnamed");
  if (task.duration_ms > kMaxDurationMs) throw Failure("FILE_DURATION_EXCEEDED");
}

bool has_in_flight(const FileTask& task) {
  return std::any_of(task.segments.begin(), task.segments.end(), [](const Segment& s) { return s.in_flight; });
}

}  // namespace

// Without a history base the id is a name-based UUID of the task id, so each call yields the same
// value and it need not be stored.
std::string history_id(const FileTask& task) {
  if (task.history_base) return task.history_base->id;
  const boost::uuids::uuid ns = boost::uuids::string_generator{}(std::string(kOidNamespace));
  const boost::uuids::name_generator_sha1 generate(ns);
  return boost::uuids::to_string(generate(std::string(kHistoryNamePrefix) + task.id));
}

std::optional<std::string> audio_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // Only the last dot counts, and a leading one starts a hidden name: "talk.final.MP3" gives
  // "mp3", ".wav" gives nothing.
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string extension = text::ascii_lowercase(text::to_valid_utf8(name.substr(dot + 1)));
  if (extension == "wav" || extension == "mp3" || extension == "m4a" || extension == "aac") return extension;
  return std::nullopt;
}

// One bad path refuses the whole batch. Only names are examined; no file is opened here.
void validate_batch(const std::vector<std::filesystem::path>& paths, const settings::DictationSettings& settings,
                    const ProviderHosts& hosts) {
  if (paths.empty() || paths.size() > kMaxBatch) throw Failure(std::string(kBatchLimit));
  if (const auto code = validate_file_route(settings, hosts)) throw Failure(*code);
  for (const auto& path : paths)
    if (!audio_extension(path)) throw Failure(std::string(kFormatUnsupported));
}

// Leaves read and write access to the owner alone. A failed chmod throws before the backup
// exclusion is tried.
void private_file(const std::filesystem::path& path) {
  if (::chmod(path.c_str(), 0600) != 0) throw std::system_error(errno, std::generic_category(), "chmod");
  platform::exclude_from_backup(path);
}

FileTasks::FileTasks(storage::LocalStore store, std::filesystem::path root, std::function<void()> notify,
                     const ProviderHosts& hosts)
    : store_(std::move(store)), root_(std::move(root)), notify_(std::move(notify)), hosts_(hosts) {}

FileTasks::~FileTasks() { shutdown(); }

// Reads the stored tasks, settles those that a previous run left unfinished, removes leftover
// files and then publishes the list. A row that cannot be used is logged and skipped, so one bad
// task does not hide the others.
void FileTasks::load() {
  // A root that cannot be made is refused again by every operation that writes into it.
  try {
    posix::make_private_directory(root_);
    platform::exclude_from_backup(root_);
  } catch (const std::exception& error) { log::warn("file_task_root_unavailable", {}, failure_code(error)); }

  std::vector<FileTask> loaded;
  // Every stored row owns its folder, also one left out below.
  std::vector<std::string> row_ids;
  for (const auto& row : file_transcription::read_file_tasks(store_)) {
    row_ids.push_back(row.id);
    try {
      // Left as it is stored and not listed: a later version may read it.
      if (!row.unreadable.empty()) throw Failure(row.unreadable);
      FileTask task = read_task(row.body_json);
      // The folder is found by task id, so a body carrying another id would lead the cleanup below
      // to another task's folder.
      if (task.id != row.id) throw Failure(std::string(kTaskDataInvalid), "the body names another task");
      check_stored(task);
      loaded.push_back(std::move(task));
    } catch (const Failure& failure) { log::warn("file_task_load_failure", {}, failure.code()); }
  }
  // When the root fails its check nothing in it is deleted, but the tasks are still settled, saved
  // and listed.
  const bool root_ours = !validate_root(root_);
  for (auto& task : loaded) {
    const RestartCleanup cleanup = settle_after_restart(task);
    if (root_ours) remove_leftovers(root_ / task.id, cleanup);
  }
  // The settled states are stored before the list is published, so callers do not see a state that
  // was not saved.
  save_tasks(store_, loaded, false);

  // Folders named like a task that no row owns are what an interrupted submission left.
  if (root_ours) {
    std::error_code error;
    const DirectoryHandle handle = DirectoryHandle::open(root_, error);
    // A root that could not be opened gives an empty list, and the sweep does nothing.
    for (const auto& entry : error ? std::vector<DirectoryHandle::Entry>{} : handle.entries_lenient()) {
      // Plain files, links and folders with other names are left alone.
      if (entry.type != DirectoryHandle::EntryType::Directory || !uuid::parse(entry.name)) continue;
      const bool owned = std::find(row_ids.begin(), row_ids.end(), entry.name) != row_ids.end();
      if (!owned) remove_folder_quietly(root_ / entry.name);
    }
  }
  // Everything before this works on local data without the lock. The assignment replaces the whole
  // list, so load belongs before tasks are added or run.
  const MutexLock lock(mutex_);
  tasks_ = std::move(loaded);
}

std::vector<FileTask> FileTasks::tasks() const {
  const MutexLock lock(mutex_);
  return tasks_;
}

// The caller must hold mutex_. The pointer is valid only until tasks_ grows, shrinks or is
// replaced.
FileTask* FileTasks::find(std::string_view id) {
  const auto it = std::find_if(tasks_.begin(), tasks_.end(), [&](const FileTask& task) { return task.id == id; });
  return it == tasks_.end() ? nullptr : &*it;
}

// Also needs mutex_ held by the caller.
bool FileTasks::running_is(std::string_view id) const { return running_ && running_->id == id; }

void FileTasks::save_alone(const FileTask& task) const { save_tasks(store_, std::span(&task, 1), false); }

FileTask FileTasks::task(std::string_view id) const {
  const MutexLock lock(mutex_);
  for (const auto& task : tasks_)
    if (task.id == id) return task;
  throw Failure(std::string(kTaskNotFound));
}

std::string FileTasks::completed_text(std::string_view id) const {
  const MutexLock lock(mutex_);
  // An unknown id, an unfinished task and a completed one without a result all end in the same
  // failure.
  for (const auto& task : tasks_)
    if (task.id == id && task.status == TaskStatus::Completed && task.result) return *task.result;
  throw Failure("FILE_RESULT_UNAVAILABLE");
}

bool FileTasks::busy() const {
  const MutexLock lock(mutex_);
  return running_.has_value();
}

bool FileTasks::has_work() const {
  const MutexLock lock(mutex_);
  // A reservation counts as work even after its task's status has become final, because the worker
  // has not given it back yet.
  if (running_) return true;
  return std::any_of(tasks_.begin(), tasks_.end(), [](const FileTask& task) { return at_work(task.status); });
}

bool FileTasks::stopping() const {
  const MutexLock lock(mutex_);
  return stopping_;
}

void FileTasks::append(std::vector<FileTask> added) {
  {
    const MutexLock lock(mutex_);
    // Tested under the same lock that shutdown sets the flag with, so no task is added once
    // stopping has begun.
    if (stopping_) throw Failure(std::string(kTaskBusy));
    // Saving first means that a failure throws with the list untouched.
    save_tasks(store_, added, false);
    for (auto& task : added) tasks_.push_back(std::move(task));
  }
  notify_();
}

// Consent given for one task covers every task waiting for it; the id only has to name one of
// them.
void FileTasks::confirm_consent(std::string_view id) {
  {
    const MutexLock lock(mutex_);
    const FileTask* chosen = find(id);
    if (!chosen || chosen->status != TaskStatus::AwaitingConsent) throw Failure(std::string(kTaskStateInvalid));
    std::vector<FileTask> waiting;
    for (const auto& task : tasks_) {
      if (task.status != TaskStatus::AwaitingConsent) continue;
      waiting.push_back(task);
      waiting.back().status = TaskStatus::Preparing;
    }
    save_tasks(store_, waiting, true);
    // The lock has been held since the copies were made, so find cannot return null here.
    for (auto& task : waiting) *find(task.id) = std::move(task);
  }
  notify_();
}

void FileTasks::cancel(std::string_view id) {
  {
    const MutexLock lock(mutex_);
    FileTask* found = find(id);
    if (!found) throw Failure(std::string(kTaskNotFound));
    if (!at_work(found->status)) throw Failure(std::string(kTaskStateInvalid));
    const bool running = running_is(id);
    FileTask copy = *found;
    // A segment in flight may already have been charged unless recognition runs on the device.
    // Such a task becomes BillingUncertain and its in-flight segments are marked uncertain;
    // otherwise it is simply Cancelled.
    const bool billed = !on_device(copy.settings) && has_in_flight(copy);
    copy.status = billed ? TaskStatus::BillingUncertain : TaskStatus::Cancelled;
    copy.error_code = std::string(kCancelled);
    for (auto& segment : copy.segments) {
      if (!segment.in_flight) continue;
      segment.in_flight = false;
      segment.uncertain = billed;
    }
    // Saved before the worker is signalled: if this throws, the task keeps running and the list is
    // unchanged.
    save_alone(copy);
    // A running task's folder is left in place, as its worker may still be using it. Otherwise the
    // folder goes now, unless billing is uncertain, the task is linked to history or the root
    // fails its check.
    if (running) {
      running_->cancelled->store(true);
      running_->cancel_signal->set(true);
    } else if (!billed && !copy.history_linked && !validate_root(root_)) {
      remove_folder_quietly(folder(copy.id));
    }
    *found = std::move(copy);
  }
  notify_();
}

bool FileTasks::cancel_history_session(std::uint64_t session) {
  // The id is copied out because cancel takes mutex_ itself. The task may finish between the two
  // locks; cancel then throws and the result is false.
  std::optional<std::string> id;
  {
    const MutexLock lock(mutex_);
    for (const auto& task : tasks_)
      if (task.history_base && task.history_session == session && at_work(task.status)) id = task.id;
  }
  if (!id) return false;
  try {
    cancel(*id);
    return true;
  } catch (const std::exception& error) {
    log::warn("file_task_history_cancel_failure", {}, failure_code(error));
    return false;
  }
}

void FileTasks::remove(std::string_view id) {
  {
    const MutexLock lock(mutex_);
    if (running_is(id)) throw Failure(std::string(kTaskBusy));
    const FileTask* found = find(id);
    if (!found) throw Failure(std::string(kTaskNotFound));
    const TaskStatus status = found->status;
    // Completed and cancelled tasks are refused here, as are those still at work.
    if (status != TaskStatus::Failed && status != TaskStatus::BlockedQuota && status != TaskStatus::AwaitingConsent &&
        status != TaskStatus::BillingUncertain)
      throw Failure(std::string(kTaskStateInvalid));
    // A tasks folder reached through a link would let the removal leave it.
    if (!uuid::parse(found->id) || validate_root(root_)) throw Failure(std::string(kCleanupFailed));
    std::error_code error;
    // The folder goes first, then the row, then the list entry. If the folder cannot be removed,
    // row and entry remain and the removal can be tried again.
    std::filesystem::remove_all(folder(found->id), error);
    if (error) throw Failure(std::string(kCleanupFailed), error.message());
    file_transcription::delete_file_task(store_, found->id);
    std::erase_if(tasks_, [&](const FileTask& task) { return task.id == id; });
  }
  notify_();
}

void FileTasks::delete_history_tasks(std::string_view record_id) {
  {
    const MutexLock lock(mutex_);
    // The ids are collected first because the loop below erases from tasks_.
    std::vector<std::string> linked;
    for (const auto& task : tasks_)
      if (history_id(task) == record_id) linked.push_back(task.id);
    // Checked before anything is deleted, so a running task among the linked ones leaves them all
    // in place.
    if (running_ && std::find(linked.begin(), linked.end(), running_->id) != linked.end())
      throw Failure(std::string(kTaskBusy));
    // Tasks are removed one by one: if the second of three fails, the first is already gone and
    // the other two stay.
    for (const auto& id : linked) {
      if (!uuid::parse(id)) throw Failure(std::string(kTaskDataInvalid));
      // A tasks folder reached through a link would let the removal leave it.
      if (validate_root(root_)) throw Failure(std::string(kCleanupFailed), "the tasks folder is not ours");
      const std::filesystem::path path = folder(id);
      struct stat info {};
      // lstat does not follow links, so a link at this path counts as present and is itself
      // removed, not its target. With nothing there, only the row and the list entry are deleted.
      if (::lstat(path.c_str(), &info) == 0) {
        std::error_code error;
        std::filesystem::remove_all(path, error);
        if (error) throw Failure(std::string(kCleanupFailed), error.message());
      }
      file_transcription::delete_file_task(store_, id);
      std::erase_if(tasks_, [&](const FileTask& task) { return task.id == id; });
    }
  }
  notify_();
}

// Takes the first waiting task in list order, and none while another is reserved or a stop has
// begun, so at most one task runs.
std::optional<RunningTask> FileTasks::reserve_next() {
  const MutexLock lock(mutex_);
  if (running_ || stopping_) return std::nullopt;
  for (const auto& task : tasks_) {
    if (task.status != TaskStatus::Preparing && task.status != TaskStatus::Queued) continue;
    // Each run gets new signals, so an earlier cancellation cannot carry over. The returned copy
    // shares them with running_, which is how cancel reaches the worker.
    running_ =
        RunningTask{task.id, std::make_shared<std::atomic<bool>>(false), std::make_shared<runtime::Watch<bool>>(false)};
    return running_;
  }
  return std::nullopt;
}

std::optional<RunningTask> FileTasks::running() const {
  const MutexLock lock(mutex_);
  return running_;
}

// Sets or clears the reservation directly, without looking at the queue, the task's status or
// stopping_, and without a notification.
void FileTasks::set_running(std::optional<std::string> id) {
  const MutexLock lock(mutex_);
  if (!id) running_.reset();
  else
    running_ =
        RunningTask{*id, std::make_shared<std::atomic<bool>>(false), std::make_shared<runtime::Watch<bool>>(false)};
}

void FileTasks::finish_running() {
  {
    const MutexLock lock(mutex_);
    running_.reset();
  }
  notify_();
}

// If change throws, nothing is altered. If saving fails, the new state is still kept in memory and
// announced, and only then is kStorageFailed thrown.
FileTask FileTasks::update(std::string_view id, const std::function<void(FileTask&)>& change) {
  FileTask copy;
  bool saved = true;
  {
    const MutexLock lock(mutex_);
    // A cancelled run must not write over the state cancel has stored, so its updates are refused
    // from then on.
    if (running_is(id) && running_->cancelled->load()) throw Failure(std::string(kCancelled));
    FileTask* found = find(id);
    if (!found) throw Failure(std::string(kTaskNotFound));
    copy = *found;
    change(copy);
    try {
      save_alone(copy);
    } catch (const std::exception& error) {
      log::warn("file_task_save_failure", {}, failure_code(error));
      saved = false;
    }
    *found = copy;
  }
  notify_();
  if (!saved) throw Failure(std::string(kStorageFailed));
  return copy;
}

// Unlike update, this also works for a cancelled run and sends no notification. Both callbacks run
// under mutex_, so they must not call methods that take it.
bool FileTasks::settle(std::string_view id, const std::function<bool(FileTask&, bool)>& change,
                       const std::function<void(FileTask&)>& unsaved) {
  const MutexLock lock(mutex_);
  FileTask* found = find(id);
  if (!found) return false;
  FileTask copy = *found;
  // change learns whether a stop has begun and can decline by returning false; its edits to the
  // copy are then dropped.
  if (!change(copy, stopping_)) return false;
  try {
    save_alone(copy);
  } catch (const std::exception& error) {
    log::warn("file_task_save_failure", {}, failure_code(error));
    // When the save fails, unsaved may adjust the copy, which is then kept in memory only; without
    // it the old state stays. The result is false either way.
    if (unsaved) {
      unsaved(copy);
      *found = std::move(copy);
    }
    return false;
  }
  *found = std::move(copy);
  return true;
}

void FileTasks::set_worker(runtime::Task<void> worker) {
  // The worker has a mutex of its own, apart from the one that guards the tasks.
  const MutexLock lock(worker_mutex_);
  worker_ = std::move(worker);
}

void FileTasks::shutdown() {
  {
    const MutexLock lock(mutex_);
    // Set before the signals, so that reserve_next hands out nothing more once the current task
    // ends.
    stopping_ = true;
    if (running_) {
      running_->cancelled->store(true);
      running_->cancel_signal->set(true);
    }
  }
  std::optional<runtime::Task<void>> worker;
  {
    const MutexLock lock(worker_mutex_);
    // Taking the worker out lets the wait run without either lock, which matters because the
    // worker needs mutex_ to finish. A second call, such as the destructor's after an explicit
    // shutdown, finds nothing and returns.
    worker.swap(worker_);
  }
  if (!worker || !worker->valid()) return;
  // The worker ends its task's cancellation itself (what it sent stays recorded). An executor that
  // no longer runs (the application's end after the runtime stopped) never lets it end: the wait is
  // bounded, and such a worker never resumes to read the queue again.
  if (!worker->finished_within(kWorkerStopLimit)) {
    log::warn("file_worker_stop_timeout", {}, "FILE_WORKER_STOP_TIMEOUT");
    return;
  }
  try {
    // The worker has ended by now, so this only collects its failure, which is logged rather than
    // thrown because the destructor runs this too.
    worker->join_blocking();
  } catch (const std::exception& error) { log::warn("file_worker_end_failure", {}, failure_code(error)); }
}

}  // namespace quorvel::file_transcription
