/*
 * Decides which files in the recordings folder belong to a history record, and writes and checks
 * those files. A record's file name is rebuilt from its two ids and compared with the stored name
 * before a path is formed from it; the path checks for records with a lifecycle all go through
 * that step. Checks on a single record look at the disk directly, while a list can read the folder
 * once and ask that snapshot. The writer streams a protected recording into a WAV file, and a
 * separate check compares such a file with an expected duration.
 */
#include "src/history/recordings.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/failure.hpp"
#include "base/posix_file.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "base/wav.hpp"
#include "src/platform/directory_handle.hpp"

namespace quorvel::history {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPlainAudioExtensions[] = {"wav", "mp3", "m4a", "aac"};

// Present and anything but a regular file; a path whose metadata cannot be read counts as absent.
bool occupied_by_other_than_file(const fs::path& path) {
  struct stat info {};
  // lstat describes a symbolic link itself, so a link counts as occupying the path even when it
  // points to a regular file.
  return ::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode);
}

// Least significant byte first, whatever the machine's own order: 00 7D 00 00 gives 0x7D00, which
// is 32000.
std::uint32_t get_le32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

std::uint16_t get_le16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | at[1] << 8); }

// The caller must keep at + tag.size() within the header; no bound is checked here.
bool tag_at(const std::array<std::uint8_t, wav::kHeaderBytes>& header, std::size_t at, std::string_view tag) {
  return std::memcmp(header.data() + at, tag.data(), tag.size()) == 0;
}

}  // namespace

namespace {

enum class RootCheck { Run, Done };

// The file name of the record's recording, checked against its ids.
std::string checked_asset_name(const HistoryRecord& record) {
  if (!record.recording) throw Failure("LOCAL_HISTORY_INVALID", "the record keeps no recording");
  const RecordingLifecycle& lifecycle = *record.recording;
  if (!uuid::parse(record.id)) throw Failure("LOCAL_HISTORY_INVALID", "the record id is not a UUID");
  if (!uuid::parse(lifecycle.attempt_id)) throw Failure("LOCAL_HISTORY_INVALID", "the attempt id is not a UUID");
  std::string name = asset_name(record.id, lifecycle.attempt_id);
  // The stored name is compared and never used to form a path, so a record whose lifecycle names a
  // different attempt's file is refused.
  if (name != lifecycle.asset_name)
    throw Failure("LOCAL_HISTORY_AUDIO_INVALID", "the asset name belongs to another attempt");
  return name;
}

// Throws at the first failed check: the record's ids and name, then the folder, then what sits at
// the two paths. Absent files pass, which lets a caller ask for the paths before anything is
// written.
OwnedPaths paths_of(const fs::path& root, const HistoryRecord& record, RootCheck check) {
  const std::string name = checked_asset_name(record);
  if (check == RootCheck::Run) {
    if (auto issue = validate_root(root)) throw Failure(*issue);
  }

  OwnedPaths paths{root / name, root / (name + std::string(kPendingSuffix))};
  if (occupied_by_other_than_file(paths.wav) || occupied_by_other_than_file(paths.pending))
    throw Failure("LOCAL_HISTORY_AUDIO_INVALID", "a recording path is not a regular file");
  return paths;
}

}  // namespace

OwnedPaths owned_paths(const fs::path& root, const HistoryRecord& record) {
  return paths_of(root, record, RootCheck::Run);
}

FolderEntries::FolderEntries(fs::path root) : root_(std::move(root)) {
  DIR* dir = ::opendir(root_.c_str());
  // read_ stays false, so regular() asks lstat for each name instead of treating the folder as
  // empty.
  if (!dir) return;
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end;
    // clearing it before each call is what tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) break;
    if (entry->d_type == DT_UNKNOWN) unreported_.insert(entry->d_name);
    else regular_.emplace(entry->d_name, entry->d_type == DT_REG);
  }
  // Taken before closedir, which may change errno. After a read that broke off, the names gathered
  // so far are ignored, because regular() trusts the map only when read_ is true.
  read_ = errno == 0;  // the end of the folder, not a failed read
  ::closedir(dir);
}

FolderEntries FolderEntries::unread(fs::path root) {
  FolderEntries folder;
  folder.root_ = std::move(root);
  return folder;
}

std::optional<bool> FolderEntries::regular(const std::string& name) const {
  // With a complete read the answer is a snapshot: a file created after the constructor ran is
  // reported as absent, and a deleted one as still there.
  if (read_ && !unreported_.contains(name)) {
    const auto found = regular_.find(name);
    if (found == regular_.end()) return std::nullopt;
    return found->second;
  }
  struct stat info {};
  if (::lstat((root_ / name).c_str(), &info) != 0) return std::nullopt;
  return S_ISREG(info.st_mode);
}

bool recording_file_shown(const FolderEntries& folder, const fs::path& root, const HistoryRecord& record,
                          const fs::path& candidate) {
  std::string name;
  try {
    name = checked_asset_name(record);
  } catch (const Failure&) { return false; }
  // Comparing the optional with true refuses both an absent file and one of another kind.
  if (candidate != root / name || folder.regular(name) != true) return false;
  // Here absent passes as well as a regular file; only a different kind of entry at the pending
  // path, such as a folder or a link, refuses the record.
  return folder.regular(name + std::string(kPendingSuffix)) != false;
}

void write_recording_audio_from(const TargetOptions& options, const fs::path& target,
                                const protected_audio::ProtectedAudio& audio, const WriteHooks& hooks) {
  const posix::FileDescriptor file = posix::open_file(target, options.flags | O_NOFOLLOW | O_CLOEXEC, options.mode);
  if (!file.valid()) throw Failure("LOCAL_HISTORY_AUDIO_SAVE_FAILED", std::generic_category().message(errno));

  const std::uint64_t bytes = audio.bytes();
  // Checked before the size is narrowed to 32 bits for the header.
  if (bytes > protected_audio::kReadByteLimit) throw Failure("TEMP_AUDIO_LIMIT_EXCEEDED");
  posix::write_all(file.get(), std::span<const std::uint8_t>(wav::header(static_cast<std::uint32_t>(bytes))));

  protected_audio::RecordingReader reader(audio.path(), audio.key());
  while (const auto pcm = reader.next()) {
    posix::write_all(file.get(), std::span<const std::uint8_t>(*pcm));
    if (hooks.after_chunk) hooks.after_chunk(reader.total());
  }
  // The header already carries the announced length, so a different number of samples would leave
  // it describing the wrong amount of audio.
  if (reader.total() != bytes) throw Failure("TEMP_AUDIO_LENGTH_MISMATCH");
  if (::fsync(file.get()) != 0) posix::throw_errno("flush recording");
}

bool valid_history_audio_path(const fs::path& root, std::string_view id, const fs::path& candidate) {
  // validate_root returns an issue when the folder fails, so a value here means refusal.
  if (validate_root(root)) return false;
  if (!candidate.has_parent_path() || candidate.parent_path() != root) return false;
  if (!posix::is_plain_file(candidate)) return false;
  const std::string name = candidate.filename().native();
  if (!text::valid_utf8(name)) return false;
  for (const auto extension : kPlainAudioExtensions) {
    // The exact length comes first; it keeps name[id.size()] in range and leaves no room for extra
    // characters. With id "a1" and "wav" the length must be 6: "a1.wav" passes, "a1.x.wav" has 8
    // and fails.
    if (name.size() == id.size() + 1 + extension.size() && name.starts_with(id) && name[id.size()] == '.' &&
        name.ends_with(extension))
      return true;
  }
  return false;
}

// A missing file can still pass, since owned_paths objects only to entries of another kind. Its
// Failure becomes false; other exceptions reach the caller.
bool recording_asset_valid(const fs::path& root, const HistoryRecord& record, const fs::path& candidate) {
  try {
    const OwnedPaths paths = owned_paths(root, record);
    return candidate == paths.wav && record.recording && record.recording->asset_state == asset_state::kReady;
  } catch (const Failure&) { return false; }
}

bool wav_matches(const fs::path& path, std::uint64_t duration_ms) {
  const posix::FileDescriptor file = posix::open_file(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (!file.valid()) return false;
  struct stat info {};
  // Asks the open descriptor and not the path, so the kind and size belong to the same file whose
  // header is read below.
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;

  std::array<std::uint8_t, wav::kHeaderBytes> header{};
  std::size_t got = 0;
  // A read may return fewer bytes than asked, so it goes on until the header is full. An
  // interrupted read is repeated; a file that ends early is no match.
  while (got < header.size()) {
    const ssize_t n = ::read(file.get(), header.data() + got, header.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  // One second of audio has 32000 data bytes: 32000 / 32 is 1000 ms, and the file must be 32044
  // bytes long. The division rounds down, so 32031 data bytes also count as 1000 ms. The 64-bit
  // type keeps the sum with the header size from wrapping.
  const std::uint64_t data_bytes = get_le32(header.data() + 40);
  return tag_at(header, 0, "RIFF") && tag_at(header, 8, "WAVE") && tag_at(header, 12, "fmt ") &&
         tag_at(header, 36, "data") && get_le16(header.data() + 22) == 1 && get_le16(header.data() + 34) == 16 &&
         data_bytes / kBytesPerMillisecond == duration_ms &&
         static_cast<std::uint64_t>(info.st_size) == data_bytes + wav::kHeaderBytes;
}

}  // namespace quorvel::history
