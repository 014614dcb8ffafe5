// The claim of one running process on a data folder: an exclusive flock on the folder's
// "quorvel.lock", held for as long as the claim lives (the process's life, in the start-up). A
// second process, or a second start-up in this one, finds it held and touches nothing there: no
// repair of what the running one writes, no sweep of its recordings. Not thread-affine.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/posix_file.hpp"

namespace quorvel::storage {

inline constexpr std::string_view kDataFolderLockFile = "quorvel.lock";

class DataFolderLock {
 public:
  // Creates the folder (0700) and its lock file (0600) when missing and takes the lock without
  // waiting. Codes: "LOCAL_DATA_IN_USE" when another holder has it, "LOCAL_DATA_DIRECTORY_CREATE_FAILED"
  // when the folder or the file cannot be made.
  static DataFolderLock acquire(const std::filesystem::path& data_folder);

  DataFolderLock(DataFolderLock&&) noexcept = default;
  DataFolderLock& operator=(DataFolderLock&&) noexcept = default;

 private:
  explicit DataFolderLock(posix::FileDescriptor file) : file_(std::move(file)) {}
  posix::FileDescriptor file_;  // closing it lets the lock go
};

}  // namespace quorvel::storage
