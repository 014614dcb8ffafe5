// The user's own folders (Downloads, Documents, ...) as the desktop's `xdg-user-dir` names them. A
// folder the user has not set is answered by that tool with the home folder itself, which counts as
// not set here. Runs the tool and waits for it; call off the main loop where that matters.
#pragma once

#include <filesystem>
#include <optional>

namespace quorvel::platform {

// `kind` is the tool's name of the folder ("DOWNLOAD", "DOCUMENTS"). Nothing when the folder is not
// set, the tool fails, or it answers no absolute path. Creates nothing.
std::optional<std::filesystem::path> user_folder(const char* kind, const std::filesystem::path& home);

}  // namespace quorvel::platform
