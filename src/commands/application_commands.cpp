#include "src/commands/registry.hpp"
#include "src/entry_commands.hpp"
#include "src/local_asr/commands.hpp"
#include "src/local_data_cleanup.hpp"

namespace quorvel::commands {

CommandRegistry application_commands() {
  CommandRegistry registry;
  register_entry_commands(registry);
  local_asr::register_model_commands(registry);
  local_data_cleanup::register_cleanup_commands(registry);
  return registry;
}

}  // namespace quorvel::commands
