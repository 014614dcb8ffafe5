/*
 * Wraps the system calls for files so that a descriptor has one owner and most failures become
 * exceptions carrying errno. Opening is the exception: it hands back an invalid descriptor, and
 * the caller reads errno before doing anything else. Replacing a file chains the other helpers:
 * open a sibling, write it all, sync and close it, then rename.
 */
#include "base/posix_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

namespace quorvel::posix {

void throw_errno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

bool is_plain_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The source is left at -1, so its destructor closes nothing.
FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

int FileDescriptor::release() { return std::exchange(fd_, -1); }

void FileDescriptor::close() {
  // The number is given up before the close, so a failing close is not repeated by the destructor,
  // when another thread might already have been given the same number.
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) throw_errno("close");
}

FileDescriptor open_file(const std::filesystem::path& path, int flags, mode_t mode) {
  int fd;
  // O_CLOEXEC keeps the descriptor out of programs started later by exec.
  do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return FileDescriptor(fd);
}

void write_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw_errno("write");
    }
    // A partial write moves the window on: of 10 bytes with 4 written, the last 6 are tried next.
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
}

void sync_and_close(FileDescriptor& file) {
  // If this throws, the descriptor is still owned by `file`, whose destructor closes it.
  if (::fsync(file.get()) != 0) throw_errno("fsync");
  file.close();
}

void replace_file(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  const std::filesystem::path temporary = path.string() + ".tmp";
  try {
    FileDescriptor file = open_file(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);
    if (!file.valid()) throw_errno("create " + temporary.string());
    write_all(file.get(), content);
    // The content has to reach the disk before the rename, or a crash could leave the name
    // pointing at an incomplete file.
    sync_and_close(file);
    if (std::rename(temporary.c_str(), path.c_str()) != 0) throw_errno("rename " + path.string());
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
}

void make_private_directory(const std::filesystem::path& path, mode_t mode, Link link) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) throw std::system_error(error, "create " + path.string());
  const FileDescriptor folder = open_file(path, O_RDONLY | O_DIRECTORY | (link == Link::Refused ? O_NOFOLLOW : 0));
  if (!folder.valid()) throw_errno("open " + path.string());
  // The mode is changed through the open descriptor, so swapping the path after the open cannot
  // redirect the change.
  if (::fchmod(folder.get(), mode) != 0) throw_errno("chmod " + path.string());
}

bool set_file_mode(const std::filesystem::path& path, mode_t mode) {
  // O_PATH would not allow fchmod; a FIFO in the file's place must not block the open.
  const FileDescriptor file = open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!file.valid()) {
    // ELOOP is how open reports a symbolic link refused by O_NOFOLLOW.
    if (errno == ENOENT || errno == ELOOP) return false;
    throw_errno("open " + path.string());
  }
  if (::fchmod(file.get(), mode) != 0) throw_errno("chmod " + path.string());
  return true;
}

}  // namespace quorvel::posix
