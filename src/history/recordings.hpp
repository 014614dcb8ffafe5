// The retained recordings of history in the history-audio folder: the two paths a record owns (its
// WAV file and the ".pending" file it is written to), the one writer that turns a protected
// temporary recording into a WAV file chunk by chunk, and the checks that decide whether a path a
// record carries may be shown or deleted. Only file metadata and the given files are touched;
// nothing here takes the store mutex. Safe on any thread; blocking file work.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "src/history/record.hpp"
#include "src/recordings/protected_audio.hpp"

namespace quorvel::history {

inline constexpr std::string_view kPendingSuffix = ".pending";

struct OwnedPaths {
  std::filesystem::path wav;
  std::filesystem::path pending;
};

// The final WAV path and its ".pending" sibling in `root`. Codes: "LOCAL_HISTORY_INVALID" (no
// lifecycle, or the id or attempt id is not a UUID), "LOCAL_HISTORY_AUDIO_INVALID" (the asset name
// is not "<id>.<attempt>.wav", or something other than a regular file sits at either path), and the
// codes of validate_root for the folder. The files need not exist.
OwnedPaths owned_paths(const std::filesystem::path& root, const HistoryRecord& record);

// The names in the recordings folder and whether each is a regular file (links not followed), read
// in one pass for a caller that checks many recordings at once. A folder that cannot be read, or an
// entry whose type the folder does not report, is answered with lstat.
class FolderEntries {
 public:
  explicit FolderEntries(std::filesystem::path root);
  // Answers every name with lstat, for a caller that checks one recording.
  static FolderEntries unread(std::filesystem::path root);
  // None when nothing of that name is there; else whether it is a regular file.
  std::optional<bool> regular(const std::string& name) const;

 private:
  FolderEntries() = default;
  std::filesystem::path root_;
  bool read_ = false;
  std::unordered_map<std::string, bool> regular_;  // entries of unreported type are left out
  std::unordered_set<std::string> unreported_;
};

// The candidate is the record's own WAV path, that file is a regular file, and owned_paths would
// accept the record; for a caller that checked the folder itself just before (a whole list at once).
bool recording_file_shown(const FolderEntries& folder, const std::filesystem::path& root, const HistoryRecord& record,
                          const std::filesystem::path& candidate);

// How the target of a WAV write is opened; O_NOFOLLOW and O_CLOEXEC are always added.
struct TargetOptions {
  int flags = O_WRONLY | O_CREAT | O_EXCL;
  mode_t mode = 0600;
};

struct WriteHooks {
  // Runs after each chunk's samples reached the target, with the sample bytes written so far.
  std::function<void(std::uint64_t)> after_chunk;
};

// Writes the 44-byte header and then every chunk of `audio`, opened one at a time, to `target`,
// and flushes it to stable storage. At most one chunk is held in memory. Codes:
// "LOCAL_HISTORY_AUDIO_SAVE_FAILED" (the target cannot be created, for instance because it exists),
// the read codes of the temporary recording ("TEMP_AUDIO_OPEN_FAILED", "TEMP_AUDIO_FORMAT_INVALID",
// "TEMP_AUDIO_CHUNK_ORDER_INVALID", "TEMP_AUDIO_CHUNK_INVALID", "TEMP_AUDIO_AUTHENTICATION_FAILED",
// "TEMP_AUDIO_LIMIT_EXCEEDED", "TEMP_AUDIO_IO_FAILED" for a record cut short),
// "TEMP_AUDIO_LENGTH_MISMATCH"; a failed write or flush of the target throws std::system_error.
// A partial target is left for the caller to remove.
void write_recording_audio_from(const TargetOptions& options, const std::filesystem::path& target,
                                const protected_audio::ProtectedAudio& audio, const WriteHooks& hooks = {});

// The plain audio file of a record without a lifecycle may be shown or deleted: the folder passes
// its check, the candidate lies directly in it, is a regular file (links not followed) and is
// named "<id>.wav", ".mp3", ".m4a" or ".aac" exactly.
bool valid_history_audio_path(const std::filesystem::path& root, std::string_view id,
                              const std::filesystem::path& candidate);

// The candidate is the record's own WAV path and its asset is "ready" (the file itself is not read).
bool recording_asset_valid(const std::filesystem::path& root, const HistoryRecord& record,
                           const std::filesystem::path& candidate);

// The file at `path` is a complete WAV of this format holding `duration_ms` of audio: the four
// tags, mono, 16 bits, data length / 32 equal to `duration_ms` and a length of data length + 44.
bool wav_matches(const std::filesystem::path& path, std::uint64_t duration_ms);

}  // namespace quorvel::history
