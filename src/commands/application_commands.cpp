#include "src/commands/registry.hpp"

namespace quorvel::commands {

CommandRegistry application_commands() {
  CommandRegistry registry;
  return registry;
}

}  // namespace quorvel::commands
