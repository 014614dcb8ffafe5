// The page's commands whose subsystem is still to be built (system permissions, the account, sign-in,
// payments, onboarding, diagnostics and updates, file transcription): each is registered
// under its own name and kind and answers "FEATURE_UNAVAILABLE" whatever its arguments. This is
// scaffolding, not a result: a subsystem that lands registers its own commands and takes its rows
// out of this table.
#pragma once

#include <string_view>

namespace quorvel::commands {
class CommandRegistry;
}

namespace quorvel::unavailable_commands {

inline constexpr std::string_view kFeatureUnavailable = "FEATURE_UNAVAILABLE";

void register_unavailable_commands(commands::CommandRegistry& registry);

}  // namespace quorvel::unavailable_commands
