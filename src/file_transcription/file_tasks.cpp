#include "src/file_transcription/file_tasks.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "base/failure.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "src/file_transcription/recovery.hpp"
#include "src/platform/directory_handle.hpp"

namespace quorvel::file_transcription {
namespace {

constexpr std::string_view kHistoryNamePrefix = "quorvel-macos/file-transcription-history/";
constexpr std::string_view kOidNamespace = "6ba7b812-9dad-11d1-80b4-00c04fd430c8";

bool at_work(TaskStatus status) {
  return status == TaskStatus::Preparing || status == TaskStatus::Queued || status == TaskStatus::Transcribing;
}

// Removes what the start-up transitions leave behind; a failure is only logged.
void remove_leftovers(const std::filesystem::path& folder, RestartCleanup cleanup) {
  std::error_code error;
  if (cleanup == RestartCleanup::WholeFolder) std::filesystem::remove_all(folder, error);
  else std::filesystem::remove(folder / kNormalizedAudioName, error);
  if (error) log::warn("file_task_leftover_remove_failed", {{"error", error.message()}}, "FILE_CLEANUP_FAILED");
}

}  // namespace

std::string history_id(const FileTask& task) {
  if (task.history_base) return task.history_base->id;
  const boost::uuids::uuid ns = boost::uuids::string_generator{}(std::string(kOidNamespace));
  const boost::uuids::name_generator_sha1 generate(ns);
  return boost::uuids::to_string(generate(std::string(kHistoryNamePrefix) + task.id));
}

FileTasks::FileTasks(storage::LocalStore store, std::filesystem::path root, std::function<void()> notify)
    : store_(std::move(store)), root_(std::move(root)), notify_(std::move(notify)) {}

void FileTasks::load() {
  std::vector<FileTask> loaded;
  for (const auto& row : storage::read_file_tasks(store_)) {
    try {
      // Left as it is stored and not listed: a later version may read it.
      if (!row.unreadable.empty()) throw Failure(row.unreadable);
      FileTask task = read_task(row.body_json);
      if (task.id != row.id) throw Failure(std::string(kTaskDataInvalid), "the body names another task");
      loaded.push_back(std::move(task));
    } catch (const Failure& failure) { log::warn("file_task_load_failure", {}, failure.code()); }
  }
  const bool root_ours = !validate_root(root_);
  for (auto& task : loaded) {
    const RestartCleanup cleanup = settle_after_restart(task);
    if (root_ours && uuid::parse(task.id)) remove_leftovers(root_ / task.id, cleanup);
  }
  save_tasks(store_, loaded, false);
  const MutexLock lock(mutex_);
  tasks_ = std::move(loaded);
}

std::vector<FileTask> FileTasks::tasks() const {
  const MutexLock lock(mutex_);
  return tasks_;
}

void FileTasks::set_running(std::optional<std::string> id) {
  const MutexLock lock(mutex_);
  running_ = std::move(id);
}

bool FileTasks::busy() const {
  const MutexLock lock(mutex_);
  return running_.has_value();
}

bool FileTasks::has_work() const {
  const MutexLock lock(mutex_);
  if (running_) return true;
  return std::any_of(tasks_.begin(), tasks_.end(), [](const FileTask& task) { return at_work(task.status); });
}

void FileTasks::delete_history_tasks(std::string_view record_id) {
  {
    const MutexLock lock(mutex_);
    std::vector<std::string> linked;
    for (const auto& task : tasks_)
      if (history_id(task) == record_id) linked.push_back(task.id);
    if (running_ && std::find(linked.begin(), linked.end(), *running_) != linked.end()) throw Failure("FILE_TASK_BUSY");
    for (const auto& id : linked) {
      if (!uuid::parse(id)) throw Failure(std::string(kTaskDataInvalid));
      // A tasks folder reached through a link would let the removal leave it.
      if (validate_root(root_)) throw Failure("FILE_CLEANUP_FAILED", "the tasks folder is not ours");
      const std::filesystem::path folder = root_ / id;
      struct stat info {};
      if (::lstat(folder.c_str(), &info) == 0) {
        std::error_code error;
        std::filesystem::remove_all(folder, error);
        if (error) throw Failure("FILE_CLEANUP_FAILED", error.message());
      }
      storage::delete_file_task(store_, id);
      std::erase_if(tasks_, [&](const FileTask& task) { return task.id == id; });
    }
  }
  notify_();
}

}  // namespace quorvel::file_transcription
