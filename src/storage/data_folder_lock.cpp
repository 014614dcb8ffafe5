/*
 * Claims a data folder by locking a file inside it, giving up at once when another holder has the
 * lock. The folder must exist before the file is opened, and the open descriptor then carries the
 * lock into the returned object.
 */
#include "src/storage/data_folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "base/failure.hpp"

namespace quorvel::storage {

DataFolderLock DataFolderLock::acquire(const std::filesystem::path& data_folder) {
  const auto path = data_folder / kDataFolderLockFile;
  try {
    // The user may keep the data folder elsewhere behind a link, as the store allows.
    posix::make_private_directory(data_folder, 0700, posix::Link::Followed);
  } catch (const std::system_error& error) { throw Failure("LOCAL_DATA_DIRECTORY_CREATE_FAILED", error.what()); }
  posix::FileDescriptor file = posix::open_file(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  // The mode given to open counts only for a new file and is cut by the umask, so this also
  // narrows an existing one.
  if (!file.valid() || ::fchmod(file.get(), 0600) != 0)
    throw Failure("LOCAL_DATA_DIRECTORY_CREATE_FAILED", path.string() + ": " + std::generic_category().message(errno));
  int locked;
  // Only an interrupting signal is retried.
  do locked = ::flock(file.get(), LOCK_EX | LOCK_NB);
  while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    if (errno == EWOULDBLOCK) throw Failure("LOCAL_DATA_IN_USE", data_folder.string());
    throw Failure("LOCAL_DATA_DIRECTORY_CREATE_FAILED", path.string() + ": " + std::generic_category().message(errno));
  }
  return DataFolderLock(std::move(file));
}

}  // namespace quorvel::storage
