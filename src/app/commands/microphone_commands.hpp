// The microphone command of the settings screen: list_microphones answers the input devices of the
// application's audio host. Runs on the blocking pool; keeps no state.
#pragma once

#include "src/commands/registry.hpp"

namespace quorvel::audio {

void register_microphone_commands(commands::CommandRegistry& registry);

}  // namespace quorvel::audio
