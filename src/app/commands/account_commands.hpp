// The account's commands: get_account_state, refresh_account, logout_account, logout_all,
// delete_account, get_commercial_summary, get_membership_catalog and get_account_avatar. All but
// get_account_state (answered at once from memory) run as tasks; each account action cancels any
// sign-in first and publishes the account state or error to the state Snapshot before it answers.
#pragma once

#include "src/commands/registry.hpp"

namespace quorvel {
struct AppContext;
}

namespace quorvel::account_commands {

// Cancels any running sign-in of the application and closes the WeChat sign-in's window (the window
// close, the shutdown and the account actions call it too). Any thread.
void cancel_sign_in(AppContext& app);

void register_account_commands(commands::CommandRegistry& registry);

}  // namespace quorvel::account_commands
