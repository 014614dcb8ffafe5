// The service's commands: get_desktop_bootstrap fetches the bootstrap afresh and answers it, or the
// fetch's failure as an object {code, httpStatus} (the one command whose error is not a code
// text); get_asr_models answers the managed models of the service's catalogue. Both run on the
// asynchronous runtime and hold no lock across the request.
#pragma once

#include "src/commands/registry.hpp"

namespace quorvel::gateway_commands {

void register_gateway_commands(commands::CommandRegistry& registry);

}  // namespace quorvel::gateway_commands
