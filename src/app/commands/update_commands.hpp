// The commands of self-updates and the start-up check: check_for_updates answers what the endpoint
// offers; install_update refuses while other work holds the application, then downloads, verifies
// and installs the offered package, reports each phase as "quorvel://update-state" and restarts
// into the new version. Both run on the asynchronous runtime.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace quorvel {
struct AppContext;
}

namespace quorvel::commands {
class CommandRegistry;
}

namespace quorvel::update_commands {

inline constexpr const char* kUpdateAvailableEvent = "quorvel://update-available";
inline constexpr const char* kUpdateStateEvent = "quorvel://update-state";

void register_update_commands(commands::CommandRegistry& registry);

// The check the setup hook starts once: only when the saved settings have `autoCheckUpdates` on, it
// asks the endpoint and sends "quorvel://update-available" when an update is offered. Silent: any
// failure (settings unreadable, no network) ends it without a trace for the user.
boost::asio::awaitable<void> startup_update_check(AppContext& app);

}  // namespace quorvel::update_commands
