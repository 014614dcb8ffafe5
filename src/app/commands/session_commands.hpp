// The dictation session's commands: start (with the frontmost target, or from home without one),
// stop and cancel a recording, the Snapshot, the long-dictation recoveries (list, delete), the
// overlay's placement preview and the reset of its stored positions. The recording commands run on
// the blocking pool and take the session mutex there; every error answer is a code.
#pragma once

namespace quorvel::commands {
class CommandRegistry;
}

namespace quorvel::session_commands {

// start_recording, start_recording_from_home, stop_recording, cancel_recording,
// list_long_recoveries, delete_long_recovery, preview_overlay_placement, reset_overlay_placement.
void register_session_commands(commands::CommandRegistry& registry);

}  // namespace quorvel::session_commands
