// The settings screen's clearing of all local data: the command `clear_local_data` (no arguments;
// its work on the blocking pool) answers the cleanup's Outcome, its codes, or
// "LOCAL_DATA_CLEANUP_FAILED" when the work breaks down.
#pragma once

namespace quorvel::commands {
class CommandRegistry;
}

namespace quorvel::local_data_cleanup {

void register_local_data_commands(commands::CommandRegistry& registry);

}  // namespace quorvel::local_data_cleanup
