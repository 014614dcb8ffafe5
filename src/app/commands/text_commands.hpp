// The commands of AI text, result insertion and the pending result: open a text session on a
// stored text, read it, run its request, cancel it; insert an accepted answer or a given text; copy
// a given text; copy, restore and discard the kept result. The capsule's and the overlay's native
// callbacks reach the same operations once the application is installed.
#pragma once

#include "base/json.hpp"

namespace quorvel {
struct AppContext;
}

namespace quorvel::commands {
class CommandRegistry;
}

namespace quorvel::text_commands {

inline constexpr const char* kTextContextEvent = "quorvel://text-context";

// get_text_context, begin_text_from_record, process_text, cancel_text_processing,
// deliver_text_result, insert_result, copy_result, copy_pending_result, restore_pending_result,
// discard_pending_result.
void register_text_commands(commands::CommandRegistry& registry);

// The AI text session on the focused selection (the tray's capture item; no command of the page):
// its view, also sent as "quorvel://text-context". Blocking: call it on the blocking pool.
json::Ordered begin_text_capture(AppContext& app);

}  // namespace quorvel::text_commands
