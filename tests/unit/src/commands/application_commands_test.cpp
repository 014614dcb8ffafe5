/*
 * Looks up settings, style, shortcut and microphone commands by name in the registry that
 * application_commands() builds, and compares the handler kind of each with a table. The kind
 * decides how a command is run, so a command that changes kind has to change here too.
 */
#include <gtest/gtest.h>

#include "src/commands/registry.hpp"

namespace quorvel::commands {
namespace {

TEST(ApplicationCommands, SettingsStyleAndShortcutCommandsAreRegisteredWithTheirKinds) {
  const CommandRegistry registry = application_commands();
  struct Case {
    const char* name;
    HandlerKind kind;
  };
  const Case cases[] = {
      {"get_settings", HandlerKind::Sync},
      {"get_dictation_settings", HandlerKind::Sync},
      {"update_settings", HandlerKind::Sync},
      {"save_dictation_settings", HandlerKind::Sync},
      {"list_writing_styles", HandlerKind::Sync},
      {"get_selected_style", HandlerKind::Sync},
      {"select_style", HandlerKind::Sync},
      {"list_style_app_candidates", HandlerKind::Sync},
      {"resolve_style_app_presentations", HandlerKind::AsyncBlocking},
      {"capture_shortcut", HandlerKind::AsyncBlocking},
      {"cancel_shortcut_capture", HandlerKind::Sync},
      {"get_launch_at_login", HandlerKind::Sync},
      {"set_launch_at_login", HandlerKind::Sync},
      {"list_microphones", HandlerKind::AsyncBlocking},
  };
  for (const auto& c : cases) {
    const Command* command = registry.find(c.name);
    // A missing name ends the test here, because the next line reads through the pointer and would
    // dereference null.
    ASSERT_NE(command, nullptr) << c.name;
    EXPECT_EQ(command->kind, c.kind) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::commands
