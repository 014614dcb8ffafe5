// POSIX file helpers every layer shares: an owner of a file descriptor, writing a whole buffer with
// interrupted writes retried, replacing a file atomically (a sibling written and synced, then
// renamed over it), and private folders and files whose modes do not depend on the umask. Plain system calls on the
// calling thread. Failures throw std::system_error naming the operation, with the system's error code.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::posix {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept;
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release();
  // Closes now, so that a failing close is seen (a write-back error on some file systems).
  void close();

 private:
  int fd_ = -1;
};

// Throws std::system_error with errno's code, naming the operation `what`.
[[noreturn]] void throw_errno(const std::string& what);

// Whether `path` is a regular file itself: a symbolic link, even to one, is not; a path whose
// metadata cannot be read is not either.
bool is_plain_file(const std::filesystem::path& path);

// open(2) retried while interrupted; an invalid descriptor when it fails (errno tells why).
FileDescriptor open_file(const std::filesystem::path& path, int flags, mode_t mode = 0);

// Writes every byte, retrying interrupted and partial writes.
void write_all(int fd, std::span<const std::byte> bytes);
inline void write_all(int fd, std::string_view text) {
  write_all(fd, std::as_bytes(std::span(text.data(), text.size())));
}
template <class T>
void write_all(int fd, std::span<const T> items) {
  write_all(fd, std::as_bytes(items));
}

// fsync(2), then close.
void sync_and_close(FileDescriptor& file);

// Replaces `path` with `content` at mode `mode`: a sibling "<name>.tmp" is written (never through a
// link), synced and renamed over `path`; on any failure the sibling is removed and `path` is left
// as it was.
void replace_file(const std::filesystem::path& path, std::string_view content, mode_t mode);

// What a private folder or file does with a symbolic link in its place.
enum class Link { Refused, Followed };

// Creates `path` with its missing parents and sets the folder itself to `mode` whatever the umask;
// an existing folder is narrowed the same way. A symbolic link in its place is refused (ELOOP)
// unless `link` says to follow it, so that the mode of whatever a planted link points to is never
// changed. Throws std::system_error.
void make_private_directory(const std::filesystem::path& path, mode_t mode = 0700, Link link = Link::Refused);

// Sets the mode of the existing file `path`, never through a symbolic link; false when there is no
// such file or a link stands in its place (then left as it is). Throws for every other failure.
bool set_file_mode(const std::filesystem::path& path, mode_t mode);

}  // namespace quorvel::posix
