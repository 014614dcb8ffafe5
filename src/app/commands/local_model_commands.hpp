// The front-end commands of the on-device model: its status, starting its download and cancelling
// it. Registered with the command surface; the status request runs on the blocking pool.
#pragma once

#include "src/commands/registry.hpp"

namespace quorvel::local_asr {

void register_model_commands(commands::CommandRegistry& registry);

}  // namespace quorvel::local_asr
