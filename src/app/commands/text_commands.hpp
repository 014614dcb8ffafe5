// The commands of AI text, result insertion and the pending result: open a text session on the
// selection, a stored text or nothing, read it, run its request, cancel it; insert an accepted
// answer or a given text; copy, restore and discard the kept result. The capsule's and the
// overlay's native callbacks reach the same operations once the application is installed.
#pragma once

namespace quorvel::commands {
class CommandRegistry;
}

namespace quorvel::text_commands {

inline constexpr const char* kTextContextEvent = "quorvel://text-context";

// get_text_context, begin_text_capture, begin_text_from_record, process_text,
// cancel_text_processing, deliver_text_result, insert_result, copy_pending_result,
// restore_pending_result, discard_pending_result.
void register_text_commands(commands::CommandRegistry& registry);

}  // namespace quorvel::text_commands
