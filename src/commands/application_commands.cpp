/*
 * Builds the application's command table by passing one registry through each module in turn and
 * returning it by value. The order of these calls is the order in which commands() lists the
 * commands, and a name that two modules share throws std::logic_error here, before the table is
 * used.
 */
#include "src/commands/registry.hpp"
#include "src/audio/microphone_commands.hpp"
#include "src/entry_commands.hpp"
#include "src/local_asr/commands.hpp"
#include "src/local_data_cleanup.hpp"
#include "src/settings_commands.hpp"
#include "src/shortcut_commands.hpp"
#include "src/style_commands.hpp"

namespace quorvel::commands {

CommandRegistry application_commands() {
  CommandRegistry registry;
  register_entry_commands(registry);
  audio::register_microphone_commands(registry);
  local_asr::register_model_commands(registry);
  local_data_cleanup::register_cleanup_commands(registry);
  settings_commands::register_settings_commands(registry);
  style_commands::register_style_commands(registry);
  shortcut_commands::register_shortcut_commands(registry);
  return registry;
}

}  // namespace quorvel::commands
