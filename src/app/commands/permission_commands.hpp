// The permission commands of the permissions screen and the onboarding: get_context_permissions,
// request_context_permission, get_mac_snapshot, check_system_permissions, request_input_monitoring,
// open_permission_settings, request_accessibility and request_microphone, over system_permissions.
// Keeps no state.
#pragma once

#include "src/commands/registry.hpp"

namespace quorvel::permission_commands {

void register_permission_commands(commands::CommandRegistry& registry);

}  // namespace quorvel::permission_commands
