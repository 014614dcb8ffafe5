// The commands that run a history record again and cancel that run: run_history_action and
// cancel_history_action. Both run on the blocking pool; the first holds the shared local-data
// guard and the session mutex until it answers.
#pragma once

namespace quorvel::commands {
class CommandRegistry;
}

namespace quorvel::history_action_commands {

void register_history_action_commands(commands::CommandRegistry& registry);

}  // namespace quorvel::history_action_commands
