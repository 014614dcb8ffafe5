// The commands of the help screen: the application's identity and fixed capabilities, the key held
// to dictate, the log folder, and the diagnostics report copied to the clipboard or exported to the
// user's Downloads (else Documents) folder. All run synchronously in the dispatcher.
//
// get_hold_key answers the X keysym name of the hold key the desktop listens to as a JSON string
// ("Control_R" by default, else the key QUORVEL_HOLD_KEY names when the keyboard has it), or null
// when there is no desktop to listen; the page names the key from it. The capabilities stay the
// fixed object, so the key has its own command.
#pragma once

namespace quorvel::commands {
class CommandRegistry;
}

namespace quorvel::diagnostics_commands {

// get_app_info, get_client_capabilities, get_hold_key, open_logs_directory, copy_diagnostics,
// export_diagnostics.
void register_diagnostics_commands(commands::CommandRegistry& registry);

}  // namespace quorvel::diagnostics_commands
