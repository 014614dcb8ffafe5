#include <gtest/gtest.h>

#include "src/app/invoke.hpp"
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
    ASSERT_NE(command, nullptr) << c.name;
    EXPECT_EQ(command->kind, c.kind) << c.name;
  }
}

// Argument errors used to say "expected an object" where the window shell names the expected
// struct. The arguments are decoded before a handler touches the shared state, which is absent here.
TEST(ApplicationCommands, ArgumentErrorsNameTheExpectedStruct) {
  const CommandRegistry registry = application_commands();
  Invoker invoker(registry, nullptr);
  struct Case {
    std::string command;
    std::string args;
    std::string reason;
  };
  const Case cases[] = {
      {"save_local_entry", R"({"request":"x"})", "invalid type: string, expected struct SaveLocalEntry"},
      {"save_dictation_settings", R"({"settings":5})", "invalid type: integer, expected struct DictationSettings"},
      {"update_settings", R"({"settings":{"shortcuts":[true]}})",
       "invalid type: boolean, expected struct ShortcutBinding at `shortcuts`"},
      {"update_settings", R"({"settings":{"textProviders":[null]}})",
       "invalid type: null, expected struct Provider at `textProviders`"},
      {"update_settings", R"({"settings":{"overlayPlacements":[1]}})",
       "invalid type: integer, expected struct OverlayPlacement at `overlayPlacements`"},
      {"update_settings", R"({"settings":{"contextSources":"all"}})",
       "invalid type: string, expected struct ContextSources at `contextSources`"},
      {"update_settings", R"({"settings":{"styleSelections":1}})",
       "invalid type: integer, expected struct StyleSelections at `styleSelections`"},
      {"update_settings", R"({"settings":{"styleSelections":{"zhCn":1}}})",
       "invalid type: integer, expected struct SceneStyleSelections at `zhCn` at `styleSelections`"},
      {"update_settings", R"({"settings":{"appCategoryAssignments":[false]}})",
       "invalid type: boolean, expected struct AppCategoryAssignment at `appCategoryAssignments`"},
      {"resolve_style_app_presentations", R"({"apps":[1]})", "invalid type: integer, expected struct AppIdentity"},
  };
  for (const auto& c : cases) {
    const Answer answer = invoker.invoke(c.command, c.args);
    EXPECT_FALSE(answer.ok) << c.args;
    const std::string key = c.args.substr(2, c.args.find('"', 2) - 2);  // the one argument's key
    EXPECT_EQ(answer.value, "invalid args `" + key + "` for command `" + c.command + "`: " + c.reason) << c.args;
  }
}

}  // namespace
}  // namespace quorvel::commands
