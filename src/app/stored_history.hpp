// The history store as the entry commands, the style commands and the local-data cleanup reach it:
// clearing the records with their recordings, the files one record owns, and the target
// applications of the list. Thread-safe; every call takes the store mutex itself, except
// record_files, which runs under the caller's.
#pragma once

#include "src/app/services.hpp"
#include "src/app/surfaces.hpp"
#include "src/storage/local_store.hpp"

namespace quorvel {

class StoredHistory final : public HistoryClearing, public HistoryTargets {
 public:
  explicit StoredHistory(storage::LocalStore store) : store_(std::move(store)) {}

  bool clear_recording_rows() override;
  // A plain audio file that exists but is not one history may own fails with
  // "LOCAL_HISTORY_AUDIO_INVALID".
  std::optional<RecordFiles> record_files(const storage::LocalStore::Locked& store, std::string_view id) override;
  // A regular file directly in history-audio named "<UUID>.wav", ".mp3", ".m4a" or ".aac".
  bool valid_history_audio_path(const std::filesystem::path& path) override;
  std::vector<std::optional<styles::AppIdentity>> target_applications() override;

 private:
  storage::LocalStore store_;
};

}  // namespace quorvel
