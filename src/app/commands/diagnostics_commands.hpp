// The commands of the help screen: the application's identity and fixed capabilities, the log
// folder, and the diagnostics report copied to the clipboard or exported to the user's Downloads
// (else Documents) folder. All run synchronously in the dispatcher.
#pragma once

namespace quorvel::commands {
class CommandRegistry;
}

namespace quorvel::diagnostics_commands {

// get_app_info, get_client_capabilities, open_logs_directory, copy_diagnostics, export_diagnostics.
void register_diagnostics_commands(commands::CommandRegistry& registry);

}  // namespace quorvel::diagnostics_commands
