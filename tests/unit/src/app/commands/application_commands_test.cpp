#include <gtest/gtest.h>

#include <map>
#include <set>

#include "src/app/invoke.hpp"
#include "src/commands/registry.hpp"
#include "tests/support/command_table.hpp"

namespace quorvel::commands {
namespace {

// Every command of the page, by its exact name and kind; a command missing, one too many or one of
// another kind fails here.
TEST(ApplicationCommands, TheTableOfThe104CommandsAndTheirKinds) {
  const CommandRegistry registry = application_commands();
  const auto& table = testing::command_table();
  ASSERT_EQ(table.size(), 104u);
  std::map<HandlerKind, int> kinds;
  std::set<std::string_view> expected;
  for (const auto& row : table) {
    ++kinds[row.kind];
    expected.insert(row.name);
    const Command* command = registry.find(row.name);
    ASSERT_NE(command, nullptr) << row.name;
    EXPECT_EQ(command->name, row.name);
    EXPECT_EQ(command->kind, row.kind) << row.name;
  }
  EXPECT_EQ(kinds[HandlerKind::Sync], 62);
  EXPECT_EQ(kinds[HandlerKind::Async], 22);
  EXPECT_EQ(kinds[HandlerKind::AsyncBlocking], 20);
  std::set<std::string_view> registered;
  for (const auto& command : registry.commands()) registered.insert(command.name);
  EXPECT_EQ(registered, expected);
  EXPECT_EQ(registry.commands().size(), table.size());
}

// Only the exact name matches: no case folding, no prefix, no trailing byte.
TEST(ApplicationCommands, NamesMatchByteForByte) {
  const CommandRegistry registry = application_commands();
  using namespace std::literals;
  for (const std::string_view name :
       {"Copy_result"sv, "COPY_RESULT"sv, "copy_results"sv, "copy_resul"sv, " copy_result"sv, "copy_result\0"sv,
        "copy-result"sv, ""sv, "begin_text_capture"sv})
    EXPECT_EQ(registry.find(name), nullptr) << name;
  ASSERT_NE(registry.find("copy_result"), nullptr);
  const std::string long_name(200, 'a');
  EXPECT_EQ(registry.find(long_name), nullptr);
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
