/*
 * Turns picked audio files into queued tasks. Every path is tested first; then each one gets a
 * private folder, a copy of its audio and a task filled from the configuration, and the finished
 * tasks reach the queue in a single append. Until that append returns, a guard object holds the
 * new folders, so an exception from a later step removes them with the copies inside.
 */
#include "src/file_transcription/submission.hpp"

#include <sys/stat.h>

#include <chrono>

#include "base/failure.hpp"
#include "base/posix_file.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "src/file_transcription/config.hpp"
#include "src/file_transcription/planning.hpp"
#include "src/platform/backup_exclusion.hpp"
#include "src/platform/directory_handle.hpp"

namespace quorvel::file_transcription {
namespace {

bool regular_file_followed(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The task folders this submission made private, removed again unless the submission went through.
class MadeFolders {
 public:
  // Also runs while an exception unwinds, so removal reports through an error_code: a folder that
  // cannot be removed is passed over and the next one is still tried.
  ~MadeFolders() {
    if (kept_) return;
    for (const auto& folder : folders_) {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  }
  void add(std::filesystem::path folder) { folders_.push_back(std::move(folder)); }
  void keep() { kept_ = true; }

 private:
  std::vector<std::filesystem::path> folders_;
  bool kept_ = false;
};

}  // namespace

void submit_files(FileTasks& tasks, const std::vector<std::filesystem::path>& paths, const FileConfig& config,
                  bool consent) {
  for (const auto& path : paths)
    if (!regular_file_followed(path)) throw Failure(std::string(kUnreadable));

  if (validate_root(tasks.root())) throw Failure(std::string(kStorageFailed), "the tasks folder is not ours");
  MadeFolders made;
  std::vector<FileTask> added;
  for (const auto& path : paths) {
    FileTask task;
    task.id = uuid::hyphenated(uuid::random_v4());
    const std::filesystem::path folder = tasks.folder(task.id);
    try {
      posix::make_private_directory(folder);
    } catch (const std::exception&) { std::throw_with_nested(Failure(std::string(kStorageFailed))); }
    // A folder whose mode could not be set is left for the next start-up's sweep.
    made.add(folder);
    platform::exclude_from_backup(folder);
    // The copy gets a fixed base name, and "wav" when audio_extension yields nothing; the user's
    // own name lives on in file_name.
    task.source_copy = "source." + audio_extension(path).value_or("wav");
    try {
      std::filesystem::copy_file(path, folder / task.source_copy, std::filesystem::copy_options::none);
    } catch (const std::exception&) { std::throw_with_nested(Failure(std::string(kUnreadable))); }
    private_file(folder / task.source_copy);
    task.file_name = text::to_valid_utf8(path.filename().native());
    task.created_at = unix_seconds_now();
    task.status = consent ? TaskStatus::Preparing : TaskStatus::AwaitingConsent;
    apply_config(config, task);
    // This configuration becomes epoch 0, the index the worker stamps on segments planned under
    // it.
    task.config_epochs = {config};
    task.initial_config = config;
    task.config_fingerprint = fingerprint(config);
    added.push_back(std::move(task));
  }
  tasks.append(std::move(added));
  // Must follow append(): set earlier, a failed append would leave folders that belong to no task.
  made.keep();
}

}  // namespace quorvel::file_transcription
