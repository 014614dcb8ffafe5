// FileTasks: a task run again (in place or as a replacement job) and a history recording queued.

#include <sys/stat.h>

#include <chrono>

#include "base/failure.hpp"
#include "base/log.hpp"
#include "base/posix_file.hpp"
#include "base/uuid.hpp"
#include "src/file_transcription/config.hpp"
#include "src/file_transcription/file_tasks.hpp"
#include "src/history/storage.hpp"
#include "src/platform/backup_exclusion.hpp"
#include "src/platform/directory_handle.hpp"
#include "src/runtime/clock.hpp"
#include "src/storage/flags.hpp"

namespace quorvel::file_transcription {
namespace {

// A new task folder under the root: 0700, excluded from backups ("FILE_STORAGE_FAILED").
std::filesystem::path make_task_folder(const std::filesystem::path& root, const std::string& id) {
  const std::filesystem::path path = root / id;
  if (validate_root(root)) throw Failure(std::string(kStorageFailed), "the tasks folder is not ours");
  try {
    posix::make_private_directory(path);
  } catch (const std::exception&) { std::throw_with_nested(Failure(std::string(kStorageFailed))); }
  platform::exclude_from_backup(path);
  return path;
}

// An existing target is an error with these options, so a file already in the folder is not
// overwritten.
void copy_private(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::none);
  private_file(to);
}

// Runs inside catch blocks; the error_code form keeps a failed removal from replacing the
// exception about to be rethrown.
void remove_quietly(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

std::string billing_of(const settings::DictationSettings& settings) { return std::string(route_class(settings)); }

// Every field but the last attempt.
bool same_record(history::HistoryRecord a, history::HistoryRecord b) {
  a.last_attempt.reset();
  b.last_attempt.reset();
  return a == b;
}

}  // namespace

// Called with mutex_ held. Copies the old task, resets what belongs to its run, gives the copy its
// own folder and audio, then saves both tasks before either change shows in memory. A failed copy
// or save removes the new folder and leaves old_task as it was.
void FileTasks::create_replacement(FileTask& old_task, const FileConfig& config, const std::string& fingerprint) {
  // A task that came from a history record counts as consented, so cloud consent is looked up just
  // for the others off the device.
  const bool consent = on_device(config.settings) || old_task.history_base || storage::cloud_consent(store_);
  FileTask fresh = old_task;
  fresh.id = uuid::hyphenated(uuid::random_v4());
  fresh.created_at = unix_seconds_now();
  fresh.completed_at.reset();
  fresh.segments.clear();
  fresh.result.reset();
  fresh.error_code.reset();
  fresh.replacement_job_id.reset();
  apply_config(config, fresh);
  fresh.initial_config = config;
  fresh.config_epochs = {config};
  fresh.config_fingerprint = fingerprint;
  fresh.history_linked = false;
  fresh.needs_replan = false;
  fresh.status = consent ? TaskStatus::Preparing : TaskStatus::AwaitingConsent;

  const std::filesystem::path path = make_task_folder(root_, fresh.id);
  try {
    std::filesystem::copy_file(folder(old_task.id) / old_task.source_copy, path / fresh.source_copy);
  } catch (...) {
    remove_quietly(path);
    throw;
  }
  // A copy that could not be made private is left for the next start-up's sweep.
  private_file(path / fresh.source_copy);

  // The link is set on a copy, and both records go into one save call, so old_task does not point
  // at a replacement whose save failed.
  FileTask linked = old_task;
  linked.replacement_job_id = fresh.id;
  try {
    const FileTask both[] = {linked, fresh};
    save_tasks(store_, both, false);
  } catch (...) {
    remove_quietly(path);
    throw;
  }
  // Assigned before the push_back, since a growing container can move its elements and leave
  // old_task dangling.
  old_task = std::move(linked);
  tasks_.push_back(std::move(fresh));
}

// Checks everything under one lock, so the state that was previewed is the state that is changed.
// The work then either moves to a replacement job or continues in place on a copy that is saved
// first.
void FileTasks::retry_current(std::string_view id, const FileConfig& config, std::string_view expected_fingerprint,
                              bool billing_confirmed, bool full_reprocess_confirmed) {
  if (const auto code = validate_file_route(config.settings, hosts_)) throw Failure(*code);
  {
    const MutexLock lock(mutex_);
    if (running_is(id)) throw Failure(std::string(kTaskBusy));
    FileTask* found = find(id);
    if (!found) throw Failure(std::string(kTaskNotFound));
    // A task already replaced is left alone, so repeating the call makes no second replacement and
    // sends no notification.
    if (found->replacement_job_id) return;
    if (!posix::is_plain_file(folder(found->id) / found->source_copy)) throw Failure("FILE_SOURCE_UNAVAILABLE");
    const RetryPreview preview = retry_preview(*found, config);
    if (preview.config_fingerprint != expected_fingerprint) throw Failure("FILE_CONFIG_CHANGED");
    if (preview.billing_uncertain && !billing_confirmed) throw Failure("FILE_BILLING_CONFIRMATION_REQUIRED");
    // A new job that cannot charge again needs no confirmation, and neither does a retry in place,
    // even if it may charge.
    if (preview.requires_new_job && preview.may_charge_again && !full_reprocess_confirmed)
      throw Failure("FILE_REPROCESS_CONFIRMATION_REQUIRED");

    if (preview.requires_new_job) {
      create_replacement(*found, config, preview.config_fingerprint);
    } else {
      FileTask copy = *found;
      // A linked task without a base takes the stored history record as its base, and this happens
      // before the consent test below, which accepts a base as consent. If the record is gone, the
      // retry stops with the task unchanged.
      if (copy.history_linked && !copy.history_base) {
        const std::string record_id = history_id(copy);
        for (const auto& record : history::list_history(store_))
          if (record.id == record_id) copy.history_base = record;
        if (!copy.history_base) throw Failure(std::string(history::kResultUnavailable));
      }
      // Taken from the task as it stood, ahead of apply_config, so the first epoch is not mistaken
      // for the new configuration.
      if (!copy.initial_config) copy.initial_config = config_of(*found);
      copy.config_epochs.push_back(config);
      apply_config(config, copy);
      copy.config_fingerprint = preview.config_fingerprint;
      copy.needs_replan = !copy.segments.empty();
      const bool consent = on_device(config.settings) || copy.history_base || storage::cloud_consent(store_);
      copy.status = consent ? TaskStatus::Queued : TaskStatus::AwaitingConsent;
      copy.error_code.reset();
      // Segments that have text keep their flags. With text in the first of three, the second and
      // third are cleared.
      for (auto& segment : copy.segments)
        if (!segment.text) segment.in_flight = segment.uncertain = false;
      save_alone(copy);
      *find(id) = std::move(copy);
    }
  }
  // Sent after the lock is released, so a listener that calls back into a method taking mutex_
  // does not block on this thread.
  notify_();
}

// Queues a recording as a new task, or retries the unfinished task already made from the same
// record. The returned session is the current time in milliseconds, also stored in the task as
// history_session.
std::uint64_t FileTasks::enqueue_history(const history::HistoryRecord& record, const FileConfig& config,
                                         bool billing_confirmed) {
  if (const auto code = validate_file_route(config.settings, hosts_)) throw Failure(*code);
  const std::uint64_t session = static_cast<std::uint64_t>(runtime::unix_millis(runtime::Clock::system()));
  std::optional<std::string> reused;
  {
    const MutexLock lock(mutex_);
    // Refuses while any task runs, whereas retry_current refuses just for the task it was given.
    if (running_) throw Failure(std::string(kTaskBusy));
    for (const auto& task : tasks_) {
      // The last attempt is left out of the comparison, so a record tried again since still finds
      // its task. Completed and replaced tasks do not match, and a new task is made instead.
      if (task.history_base && same_record(*task.history_base, record) && !task.replacement_job_id &&
          task.status != TaskStatus::Completed) {
        reused = task.id;
        break;
      }
    }
    if (!reused) {
      if (!record.audio_path || record.audio_path->empty()) throw Failure("HISTORY_SOURCE_UNAVAILABLE");
      const auto extension = audio_extension(*record.audio_path);
      if (!extension) throw Failure(std::string(kFormatUnsupported));
      FileTask task;
      task.id = uuid::hyphenated(uuid::random_v4());
      task.history_session = session;
      task.history_base = record;
      // Linked with its base already set, so a later retry_current skips the search through the
      // history.
      task.history_linked = true;
      task.file_name = std::string(kHistoryRecordingName);
      task.source_copy = "source." + *extension;
      task.created_at = unix_seconds_now();
      task.status = TaskStatus::Preparing;
      task.settings = config.settings;
      task.vocabulary = config.vocabulary;
      task.billing_owner = billing_of(config.settings);
      task.initial_config = config;
      task.config_epochs = {config};
      task.config_fingerprint = fingerprint(config);
      const std::filesystem::path path = make_task_folder(root_, task.id);
      try {
        copy_private(*record.audio_path, path / task.source_copy);
        save_alone(task);
      } catch (...) {
        remove_quietly(path);
        throw;
      }
      tasks_.push_back(std::move(task));
    }
  }
  if (!reused) {
    notify_();
    return session;
  }

  // Must stay outside the locked block above, because retry_current takes mutex_ itself. Passing
  // false means a retry that needs a new job and may charge again is refused with
  // FILE_REPROCESS_CONFIRMATION_REQUIRED.
  retry_current(*reused, config, fingerprint(config), billing_confirmed, false);
  bool saved = true;
  {
    const MutexLock lock(mutex_);
    // The lock was free between the retry and this block, so the task may have started and been
    // cancelled meanwhile; it is also looked up afresh.
    if (running_is(*reused) && running_->cancelled->load()) throw Failure(std::string(kCancelled));
    FileTask* found = find(*reused);
    if (!found) throw Failure(std::string(kTaskNotFound));
    FileTask copy = *found;
    copy.history_base = record;
    copy.history_session = session;
    try {
      save_alone(copy);
    } catch (const std::exception& error) {
      log::warn("file_task_save_failure", {}, failure_code(error));
      // The retry has already taken effect, so memory still receives the new record and session,
      // listeners are told, and the failure is thrown last.
      saved = false;
    }
    *found = std::move(copy);
  }
  notify_();
  if (!saved) throw Failure(std::string(kStorageFailed));
  return session;
}

}  // namespace quorvel::file_transcription
