// Exclusion of application folders from backups through the native layer. Any thread.
#pragma once

#include <filesystem>

namespace quorvel::platform {

// Marks `dir` as excluded from backups. A path the native layer cannot take (not UTF-8, or holding
// a NUL byte) is skipped, and the outcome is ignored: a folder that stays in backups still works.
void exclude_from_backup(const std::filesystem::path& dir);

}  // namespace quorvel::platform
