// The account's place in the state Snapshot: whether a user counts as signed in (a cached profile,
// whatever authState says) and the display name, with the Snapshot's errorCode cleared (the state)
// or set (an account error), broadcast as "quorvel://mac-state". Takes the session lock, then the
// profile cache lock, never the account lock. Any thread.
#pragma once

#include <string>

namespace quorvel {

struct AppContext;

void publish_account_state(AppContext& app);
void publish_account_error(AppContext& app, std::string code);

}  // namespace quorvel
