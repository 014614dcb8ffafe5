// The membership purchase's command: account_payment ("action", optional "priceCode"), run as a task
// and answered with the account view. It emits no event and does not publish the account state. The
// shutdown sequence and the main window's close request close the payment window with
// account::close_payment(app.gateway) (src/account/payments.hpp) directly.
#pragma once

#include "src/commands/registry.hpp"

namespace quorvel::payment_commands {

void register_payment_commands(commands::CommandRegistry& registry);

}  // namespace quorvel::payment_commands
