/*
 * Walks from the given path up through its parents with lstat, which does not follow links, until
 * one component settles the answer.
 */
#include "src/local_data_cleanup.hpp"

#include <cerrno>

#include <sys/stat.h>

namespace quorvel::local_data_cleanup {

std::optional<std::string> validate_root(const std::filesystem::path& path) {
  for (std::filesystem::path at = path; !at.empty(); at = at.parent_path()) {
    struct stat info {};
    if (::lstat(at.c_str(), &info) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return "CONTROLLED_AUDIO_READ_FAILED";
    } else if (!S_ISDIR(info.st_mode)) {
      return "OWNERSHIP_UNVERIFIED";
    }
    // The root directory is its own parent, so without this the walk would never end.
    if (at == at.parent_path()) break;
  }
  return std::nullopt;
}

}  // namespace quorvel::local_data_cleanup
