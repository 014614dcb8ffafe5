// The sign-in's commands: start_wechat_login (the QR page in the "wechat-login" window),
// open_wechat_login_browser (the same page in the system browser), poll_wechat_login,
// start_apple_login (Apple's page in its own web authentication, with the attempt's expiry task) and
// cancel_wechat_login, which cancels any running sign-in. The starts and the poll run as tasks; the
// account state is published to the Snapshot after each change.
#pragma once

#include <string>
#include <vector>

#include "src/commands/registry.hpp"

namespace quorvel {
struct AppContext;
}

namespace quorvel::sign_in_commands {

void register_sign_in_commands(commands::CommandRegistry& registry);

// URLs the system handed the running application (a second start forwards its own): each that is
// the pending Apple attempt's callback completes it, as the attempt's own window would; any other
// is ignored. On the thread that delivers them; the completion runs on the context's executor.
void opened_urls(AppContext& app, const std::vector<std::string>& urls);

}  // namespace quorvel::sign_in_commands
