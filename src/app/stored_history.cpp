/*
 * Answers the cleanup and the style commands from the history records by forwarding to the history
 * functions over one store handle, adding a check on a record's plain audio path.
 */
#include "src/app/stored_history.hpp"

#include <sys/stat.h>

#include "base/failure.hpp"
#include "base/uuid.hpp"
#include "src/history/recordings.hpp"
#include "src/history/storage.hpp"

namespace quorvel {

bool StoredHistory::clear_recording_rows() { return history::clear_recording_rows(store_); }

std::optional<HistoryClearing::RecordFiles> StoredHistory::record_files(const storage::LocalStore::Locked& store,
                                                                        std::string_view id) {
  const auto record = history::read_record(store, id);
  if (!record) return std::nullopt;
  RecordFiles files;
  if (record->recording) {
    const auto paths = history::owned_paths(store_.history_audio_dir(), *record);
    files.owned = {paths.wav, paths.pending};
  } else if (record->audio_path) {
    const std::filesystem::path audio = *record->audio_path;
    // lstat does not follow a symbolic link, so even a dangling link counts as existing and must
    // pass the check; a missing file skips the check and its path is still returned.
    struct stat info {};
    if (::lstat(audio.c_str(), &info) == 0 && !history::valid_history_audio_path(store_.history_audio_dir(), id, audio))
      throw Failure("LOCAL_HISTORY_AUDIO_INVALID");
    files.plain_audio = audio;
  }
  return files;
}

bool StoredHistory::valid_history_audio_path(const std::filesystem::path& path) {
  // The stem doubles as the record id the path is checked against, hence the UUID test first:
  // "notes.wav" is refused there.
  const std::string stem = path.stem().native();
  return uuid::parse(stem) && history::valid_history_audio_path(store_.history_audio_dir(), stem, path);
}

std::vector<std::optional<styles::AppIdentity>> StoredHistory::target_applications() {
  std::vector<std::optional<styles::AppIdentity>> targets;
  for (const auto& record : history::list_history(store_)) targets.push_back(record.target_application);
  return targets;
}

}  // namespace quorvel
