// FileTasks: the clearing of every file task when the user clears the local data "fileTasks". Only
// what a task provably owns goes: the regular files named by its source copy and
// "normalized.pcm" in its own folder, then that folder if it is empty. Links and foreign files keep
// their task.

#include <algorithm>
#include <set>

#include "base/failure.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "src/file_transcription/file_tasks.hpp"
#include "src/platform/directory_handle.hpp"

namespace quorvel::file_transcription {
namespace {

constexpr std::string_view kDeleteFailed = "CONTROLLED_AUDIO_DELETE_FAILED";
constexpr std::string_view kRecordDeleteFailed = "FILE_RECORD_DELETE_FAILED";

// Removes the task's own files and its folder; nothing when the folder is missing. The issue that
// keeps the task, or nothing; `removed` is set for each deletion made.
std::optional<std::string_view> clear_task_folder(const DirectoryHandle& root, const FileTask& task, bool& removed) {
  std::error_code error;
  const DirectoryHandle folder = root.open_child(task.id, error);
  if (error == std::errc::no_such_file_or_directory) return std::nullopt;
  if (error) {
    const bool foreign = error == std::errc::too_many_symbolic_link_levels || error == std::errc::not_a_directory;
    return foreign ? kOwnershipUnverified : kReadFailed;
  }
  const auto entries = folder.entries(error);
  if (error) return kReadFailed;
  for (const auto& entry : entries) {
    const bool owned = entry.name == task.source_copy || entry.name == kNormalizedAudioName;
    if (!owned || entry.type != DirectoryHandle::EntryType::Regular) return kOwnershipUnverified;
  }
  bool failed = false;
  for (const auto& entry : entries) {
    const std::error_code removal = folder.remove_file(entry.name);
    if (!removal) removed = true;
    else if (removal != std::errc::no_such_file_or_directory) failed = true;
  }
  if (failed) return kDeleteFailed;
  const std::error_code removal = root.remove_directory(task.id);
  if (!removal) removed = true;
  else if (removal != std::errc::no_such_file_or_directory) return kDeleteFailed;
  return std::nullopt;
}

}  // namespace

CleanupOutcome FileTasks::clear_for_cleanup() {
  CleanupOutcome out;
  {
    const MutexLock lock(mutex_);
    if (running_) return {{std::string(kTaskBusy)}, false};
    if (const auto code = validate_root(root_)) return {{*code}, false};

    std::error_code error;
    const DirectoryHandle root = DirectoryHandle::open(root_, error);
    const bool root_missing = error == std::errc::no_such_file_or_directory;
    if (error && !root_missing) return {{std::string(kReadFailed)}, false};

    std::vector<FileTask> kept;
    for (auto& task : tasks_) {
      std::optional<std::string_view> issue;
      if (!uuid::parse(task.id)) issue = kOwnershipUnverified;
      else if (!root_missing) issue = clear_task_folder(root, task, out.removed);
      if (!issue) {
        try {
          file_transcription::delete_file_task(store_, task.id);
          out.removed = true;
          continue;
        } catch (const std::exception& failure) {
          log::warn("file_task_row_delete_failure", {}, failure_code(failure));
          issue = kRecordDeleteFailed;
        }
      }
      out.issues.emplace_back(*issue);
      kept.push_back(std::move(task));
    }
    tasks_ = std::move(kept);

    if (!root_missing) {
      const auto entries = root.entries(error);
      if (error) out.issues.emplace_back(kReadFailed);
      for (const auto& entry : entries) {
        const bool owned =
            std::any_of(tasks_.begin(), tasks_.end(), [&](const FileTask& task) { return task.id == entry.name; });
        if (!owned) out.issues.emplace_back(kOwnershipUnverified);
      }
    }
    std::sort(out.issues.begin(), out.issues.end());
    out.issues.erase(std::unique(out.issues.begin(), out.issues.end()), out.issues.end());
  }
  notify_();
  return out;
}

}  // namespace quorvel::file_transcription
