/*
 * Opens a directory by walking its path one component at a time, each relative to the descriptor
 * of the one before, and then lists and removes entries relative to the final descriptor. Each
 * handle owns one descriptor, passes it on when moved and closes it when destroyed; -1 marks an
 * empty handle. validate_root is separate: it inspects a path by name and keeps nothing open.
 */
#include "src/platform/directory_handle.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <utility>

namespace quorvel {
namespace {

// O_PATH needs no read permission on the folders passed through; the last one is opened with
// kOpenFlags because it has to be listed.
constexpr int kStepFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::error_code last_error() { return {errno, std::generic_category()}; }

int open_at(int dir, const char* name, int flags) {
  int fd;
  do fd = ::openat(dir, name, flags);
  while (fd < 0 && errno == EINTR);
  return fd;
}

DirectoryHandle::EntryType type_of(mode_t mode) {
  if (S_ISREG(mode)) return DirectoryHandle::EntryType::Regular;
  if (S_ISDIR(mode)) return DirectoryHandle::EntryType::Directory;
  if (S_ISLNK(mode)) return DirectoryHandle::EntryType::SymbolicLink;
  return DirectoryHandle::EntryType::Other;
}

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

DirectoryHandle DirectoryHandle::open(const std::filesystem::path& path, std::error_code& error) {
  error.clear();
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path()) parts.push_back(part.native());
  while (!parts.empty() && parts.back().empty()) parts.pop_back();  // a trailing separator

  // With no parts left, as for "/" or an empty path, this first descriptor is already the result
  // and so gets the readable flags.
  int current = open_at(AT_FDCWD, path.has_root_directory() ? "/" : ".", parts.empty() ? kOpenFlags : kStepFlags);
  if (current < 0) {
    error = last_error();
    return DirectoryHandle(-1);
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const int next = open_at(current, parts[i].c_str(), i + 1 == parts.size() ? kOpenFlags : kStepFlags);
    // Saved before close, which may overwrite errno.
    const auto failure = last_error();
    ::close(current);
    if (next < 0) {
      error = failure;
      return DirectoryHandle(-1);
    }
    current = next;
  }
  return DirectoryHandle(current);
}

DirectoryHandle DirectoryHandle::open_child(std::string_view name, std::error_code& error) const {
  error.clear();
  const int fd = open_at(fd_, std::string(name).c_str(), kOpenFlags);
  if (fd < 0) error = last_error();
  return DirectoryHandle(fd);
}

DirectoryHandle::DirectoryHandle(DirectoryHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DirectoryHandle& DirectoryHandle::operator=(DirectoryHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DirectoryHandle::~DirectoryHandle() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<DirectoryHandle::Entry> DirectoryHandle::entries(std::error_code& error) const {
  error.clear();
  return list(&error);
}

std::vector<DirectoryHandle::Entry> DirectoryHandle::entries_lenient() const { return list(nullptr); }

std::vector<DirectoryHandle::Entry> DirectoryHandle::list(std::error_code* error) const {
  std::vector<Entry> out;
  // The listing reads through its own descriptor so that this one keeps its position and stays open.
  const int listing = open_at(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // On success fdopendir takes over `listing` and closedir closes it; on failure it is still ours
  // to close below.
  std::unique_ptr<DIR, CloseDir> dir(listing >= 0 ? ::fdopendir(listing) : nullptr);
  if (!dir) {
    if (error) *error = last_error();
    if (listing >= 0) ::close(listing);
    return out;
  }
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* item = ::readdir(dir.get());
    if (!item) {
      if (errno != 0 && error) *error = last_error();
      break;
    }
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    // An entry that vanished since readdir fails here: the lenient listing skips it, the strict
    // one stops with the error and returns what it has so far.
    if (::fstatat(fd_, item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (!error) continue;
      *error = last_error();
      break;
    }
    out.push_back(Entry{std::string(name), type_of(info.st_mode)});
  }
  return out;
}

std::error_code DirectoryHandle::remove_file(std::string_view name) const {
  // Without AT_REMOVEDIR, unlinkat refuses a directory.
  if (::unlinkat(fd_, std::string(name).c_str(), 0) != 0) return last_error();
  return {};
}

std::error_code DirectoryHandle::remove_directory(std::string_view name) const {
  if (::unlinkat(fd_, std::string(name).c_str(), AT_REMOVEDIR) != 0) return last_error();
  return {};
}

std::optional<std::string> validate_root(const std::filesystem::path& path) {
  for (std::filesystem::path at = path; !at.empty(); at = at.parent_path()) {
    struct stat info {};
    if (::lstat(at.c_str(), &info) != 0) {
      // ENOTDIR passes because a later round meets the cause: for "/a/f/b" with a regular file
      // "/a/f", the first lstat gives ENOTDIR and the second finds the file and answers
      // kOwnershipUnverified.
      if (errno != ENOENT && errno != ENOTDIR) return std::string(kReadFailed);
    } else if (!S_ISDIR(info.st_mode)) {
      return std::string(kOwnershipUnverified);
    }
    // The parent of "/" is "/" itself, so an absolute path needs this exit; a relative one ends at
    // the empty path.
    if (at == at.parent_path()) break;
  }
  return std::nullopt;
}

}  // namespace quorvel
