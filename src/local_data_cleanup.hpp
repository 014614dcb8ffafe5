// The root check that guards every deletion or replacement of files the program created: a folder
// is acceptable only when it and each of its ancestors is either missing or a real directory.
// Pure file-system reads on the calling thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorvel::local_data_cleanup {

// Nothing when `path` is acceptable; otherwise "OWNERSHIP_UNVERIFIED" (a component is a file or a
// symbolic link) or "CONTROLLED_AUDIO_READ_FAILED" (a component's metadata cannot be read).
std::optional<std::string> validate_root(const std::filesystem::path& path);

}  // namespace quorvel::local_data_cleanup
