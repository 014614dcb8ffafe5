// Running registered commands outside the window shell, for the developer tool quorvel-invoke and
// the integration tests: one call by name, or one request line
// {"command":NAME,"args":{...}} answered by one line {"ok":VALUE} or {"error":VALUE}.
// Each call runs to its answer on the calling thread (an async command on a private event loop).
#pragma once

#include <string>
#include <string_view>

#include "src/commands/registry.hpp"

namespace quorvel::commands {

// The answer of the command `name` with the arguments as JSON text; unknown names get the shell's
// not-found error, and arguments that are not JSON the error "INVOKE_REQUEST_INVALID".
Answer invoke(const CommandRegistry& registry, std::string_view name, std::string_view args_text, AppContext* app);

// The answer line of one request line (without its line feed).
std::string answer_line(const CommandRegistry& registry, std::string_view request_line, AppContext* app);

}  // namespace quorvel::commands
