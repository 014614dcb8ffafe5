// Unpacking an update package: a compressed tar of one version folder. Every entry must be a folder
// or a regular file below that one top folder; an absolute path, a ".." step, a link or any other
// kind of entry refuses the whole package. Call only on a package whose signature verified.
// Blocking; any thread.
#pragma once

#include <filesystem>

namespace quorvel::update {

// Writes the top folder's contents into `destination`, which must not exist yet (it is created
// 0755). Throws "UPDATE_PACKAGE_INVALID" for a package that breaks the rules or cannot be read;
// whatever was written is then removed again.
void unpack_package(const std::filesystem::path& archive, const std::filesystem::path& destination);

}  // namespace quorvel::update
