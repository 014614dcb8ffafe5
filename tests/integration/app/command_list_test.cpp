// The command table three ways: quorvel-invoke --list (what the program registers), the tests' own
// table of the page's commands, and the page's list in ui/src (names, argument keys, optional keys)
// with its fourteen events. A command or an event added, dropped or changed in one place fails here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "src/app/event_sink.hpp"
#include "tests/support/command_table.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tool_run.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Returns the text of a file of the page's sources, found two folders above the fixtures. A file
// that cannot be opened gives an empty string, so the callers fail when they look for their
// marker.
std::string page_file(const std::string& name) {
  std::ifstream file(fs::path(QUORVEL_FIXTURES) / ".." / ".." / "ui" / "src" / name);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Collects what stands between double quotes, in order and with duplicates kept: "id", "limit"
// gives id and limit. Escapes and single quotes are not understood.
std::vector<std::string> quoted(const std::string& text) {
  std::vector<std::string> out;
  static const std::regex word(R"re("([^"]*)")re");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), word); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

using Keys = std::pair<std::vector<std::string>, std::vector<std::string>>;  // required, optional

// The page's COMMANDS: `name: command<Types>(["required"], ["optional"])`, one entry each; the key
// lists are the brackets after the type arguments.
std::map<std::string, Keys> page_commands() {
  const std::string text = page_file("commands.ts");
  const auto begin = text.find("export const COMMANDS = {");
  // Without the opening marker this throws, because substr refuses a start past the end, so a
  // renamed list cannot pass as an empty one.
  const std::string body = text.substr(begin, text.find("} as const;", begin) - begin);
  // Matches a name only after a line break and exactly two spaces, so more deeply indented lines
  // inside an entry do not start a new one.
  static const std::regex entry(R"(\n  (\w+): command)");
  std::vector<std::pair<std::string, std::size_t>> starts;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), entry); it != std::sregex_iterator(); ++it)
    starts.emplace_back((*it)[1], static_cast<std::size_t>(it->position(0)));
  std::map<std::string, Keys> out;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    // An entry runs up to the line break before the next one, and the last entry to the end of the
    // body.
    const std::size_t stop = i + 1 < starts.size() ? starts[i + 1].second : body.size();
    std::string call = body.substr(starts[i].second, stop - starts[i].second);
    // Drops the type arguments, whose own brackets would be read as key lists:
    // command<string[]>(["id"]) becomes >(["id"]). The last match is taken because types may be
    // nested.
    if (const auto types_end = call.rfind(">("); types_end != std::string::npos) call = call.substr(types_end);
    static const std::regex list(R"(\[([^\]]*)\])");
    std::vector<std::vector<std::string>> lists;
    for (auto it = std::sregex_iterator(call.begin(), call.end(), list); it != std::sregex_iterator(); ++it)
      lists.push_back(quoted((*it)[1]));
    // An entry may leave out the optional list or both; the missing ones become empty, so the two
    // reads below stay in range.
    lists.resize(2);
    out[starts[i].first] = {lists[0], lists[1]};
  }
  return out;
}

TEST(CommandList, TheToolListsThe104CommandsWithTheirKinds) {
  testing::TempDir scratch;
  const testing::ToolRun run = testing::run_tool({QUORVEL_INVOKE, {"--list"}, {}, {}, ""}, scratch.path());
  EXPECT_EQ(run.exit_code, 0);
  std::map<std::string, std::string> listed;
  for (const auto& line : run.lines) {
    const auto space = line.find(' ');
    // Stops before the split: with no space, the kind would be cut from position 0 and repeat the
    // whole line.
    ASSERT_NE(space, std::string::npos) << line;
    // A map would hide a repeated name, so the result of the insertion is checked.
    EXPECT_TRUE(listed.emplace(line.substr(0, space), line.substr(space + 1)).second) << "listed twice: " << line;
  }
  std::map<std::string, std::string> expected;
  for (const auto& row : testing::command_table())
    expected.emplace(std::string(row.name), std::string(commands::kind_name(row.kind)));
  // Both sides are maps, so the order in which the tool prints does not matter.
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(run.lines.size(), 104u);
}

TEST(CommandList, ThePagesListNamesTheSameCommandsAndKeys) {
  const auto page = page_commands();
  std::map<std::string, Keys> expected;
  for (const auto& row : testing::command_table())
    expected[std::string(row.name)] = {std::vector<std::string>(row.required.begin(), row.required.end()),
                                       std::vector<std::string>(row.optional.begin(), row.optional.end())};
  // The loop below finds only commands the page lacks; the count catches those it has in excess.
  EXPECT_EQ(page.size(), 104u);
  for (const auto& [name, keys] : expected) {
    const auto it = page.find(name);
    ASSERT_NE(it, page.end()) << name;
    // Vectors are compared in order, so the page must list its keys in the same order as the
    // table.
    EXPECT_EQ(it->second.first, keys.first) << name;
    EXPECT_EQ(it->second.second, keys.second) << name;
  }
}

TEST(CommandList, ThePageListensToTheFourteenEvents) {
  const std::string text = page_file("events.ts");
  const auto begin = text.find("export const EVENT_NAMES");
  ASSERT_NE(begin, std::string::npos);
  const auto listed = quoted(text.substr(begin, text.find("];", begin) - begin));
  // Order and repeats count here too: the page's list must match kPageEvents item by item.
  EXPECT_EQ(listed, std::vector<std::string>(kPageEvents.begin(), kPageEvents.end()));
}

}  // namespace
}  // namespace quorvel
