// A directory opened without following a symbolic link at any component of its path, and the
// listing and removal of its entries by name relative to it, so that a component swapped for a link
// after the check cannot redirect a deletion. Plain system calls on the calling thread; a handle may
// be used by one thread at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quorvel {

inline constexpr std::string_view kOwnershipUnverified = "OWNERSHIP_UNVERIFIED";
inline constexpr std::string_view kReadFailed = "CONTROLLED_AUDIO_READ_FAILED";

// The root check of every part that deletes or replaces files: nothing when `path` and each of its
// ancestors is either missing or a real directory (not a link); otherwise "OWNERSHIP_UNVERIFIED" (a
// component is something else) or "CONTROLLED_AUDIO_READ_FAILED" (a component's metadata cannot be read).
std::optional<std::string> validate_root(const std::filesystem::path& path);

class DirectoryHandle {
 public:
  enum class EntryType { Regular, Directory, SymbolicLink, Other };
  struct Entry {
    std::string name;
    EntryType type;  // read without following links
  };

  // Opens each component of `path` in turn, from the root (or the working directory), refusing
  // links. `error` is no_such_file_or_directory for a missing component, too_many_symbolic_link_levels
  // or not_a_directory for a component that is no real directory, or the system's error.
  static DirectoryHandle open(const std::filesystem::path& path, std::error_code& error);
  // The entry `name` of this directory as a directory, with the errors of open().
  DirectoryHandle open_child(std::string_view name, std::error_code& error) const;

  DirectoryHandle(DirectoryHandle&& other) noexcept;
  DirectoryHandle& operator=(DirectoryHandle&& other) noexcept;
  DirectoryHandle(const DirectoryHandle&) = delete;
  DirectoryHandle& operator=(const DirectoryHandle&) = delete;
  ~DirectoryHandle();

  bool is_open() const { return fd_ >= 0; }

  // Every entry but "." and ".."; `error` is set when the directory or one entry's type cannot be read.
  std::vector<Entry> entries(std::error_code& error) const;
  // The entries that can be read, skipping any that cannot.
  std::vector<Entry> entries_lenient() const;

  // Removes the file or link `name` (never what a link points to).
  std::error_code remove_file(std::string_view name) const;
  // Removes the empty directory `name`.
  std::error_code remove_directory(std::string_view name) const;

 private:
  explicit DirectoryHandle(int fd) : fd_(fd) {}
  std::vector<Entry> list(std::error_code* error) const;

  int fd_ = -1;
};

}  // namespace quorvel
