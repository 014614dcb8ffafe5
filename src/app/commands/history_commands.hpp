// The commands of the history screen that are not re-runs of a record: list_history,
// delete_history, get_history_enabled, set_history_enabled and open_recordings_directory.
// Handlers run on the blocking pool (the getter inline) and take the locks they state.
#pragma once

#include "src/commands/registry.hpp"

namespace quorvel::history_commands {

inline constexpr std::string_view kScopeFailed = "ASSET_SCOPE_FAILED";

void register_history_commands(commands::CommandRegistry& registry);

}  // namespace quorvel::history_commands
