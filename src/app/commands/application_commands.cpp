/*
 * Assembles the complete command registry by passing one CommandRegistry through the register
 * function of each command group. Nothing is executed here and no AppContext is needed: handlers
 * such as those of the entry commands take theirs from the Call when they run. A new group becomes
 * part of this registry only when its register function is called here.
 */
#include "src/app/commands/account_commands.hpp"
#include "src/app/commands/diagnostics_commands.hpp"
#include "src/app/commands/entry_commands.hpp"
#include "src/app/commands/file_transcription_commands.hpp"
#include "src/app/commands/gateway_commands.hpp"
#include "src/app/commands/history_action_commands.hpp"
#include "src/app/commands/history_commands.hpp"
#include "src/app/commands/import_commands.hpp"
#include "src/app/commands/local_data_commands.hpp"
#include "src/app/commands/local_model_commands.hpp"
#include "src/app/commands/microphone_commands.hpp"
#include "src/app/commands/onboarding_commands.hpp"
#include "src/app/commands/payment_commands.hpp"
#include "src/app/commands/permission_commands.hpp"
#include "src/app/commands/provider_commands.hpp"
#include "src/app/commands/session_commands.hpp"
#include "src/app/commands/settings_commands.hpp"
#include "src/app/commands/shortcut_commands.hpp"
#include "src/app/commands/sign_in_commands.hpp"
#include "src/app/commands/style_commands.hpp"
#include "src/app/commands/text_commands.hpp"
#include "src/app/commands/update_commands.hpp"
#include "src/commands/registry.hpp"

namespace quorvel::commands {

// Uses the default-constructed capture durations; the other overload lets a caller choose its own,
// and both register the same set of commands.
CommandRegistry application_commands() { return application_commands(shortcut_commands::CaptureDurations{}); }

CommandRegistry application_commands(const shortcut_commands::CaptureDurations& capture) {
  CommandRegistry registry;
  // The entry commands live directly in the enclosing quorvel namespace, so this call needs no
  // qualifier, unlike the groups below.
  register_entry_commands(registry);
  account_commands::register_account_commands(registry);
  sign_in_commands::register_sign_in_commands(registry);
  diagnostics_commands::register_diagnostics_commands(registry);
  file_transcription_commands::register_file_transcription_commands(registry);
  gateway_commands::register_gateway_commands(registry);
  history_commands::register_history_commands(registry);
  history_action_commands::register_history_action_commands(registry);
  import_commands::register_import_commands(registry);
  audio::register_microphone_commands(registry);
  permission_commands::register_permission_commands(registry);
  local_asr::register_model_commands(registry);
  local_data_cleanup::register_local_data_commands(registry);
  payment_commands::register_payment_commands(registry);
  settings_commands::register_settings_commands(registry);
  provider_commands::register_provider_commands(registry);
  style_commands::register_style_commands(registry);
  // The only group that is given more than the registry: the capture durations are handed on to it
  // unchanged.
  shortcut_commands::register_shortcut_commands(registry, capture);
  session_commands::register_session_commands(registry);
  onboarding_commands::register_onboarding_commands(registry);
  text_commands::register_text_commands(registry);
  update_commands::register_update_commands(registry);
  // The filled registry is returned by value, so each call builds a separate one and the caller
  // owns it.
  return registry;
}

}  // namespace quorvel::commands
