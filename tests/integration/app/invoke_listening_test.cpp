// quorvel-invoke --dictate says plainly what it listens to: no display, a hold key that names no key
// of the keyboard, a chord the window manager holds. get_hold_key answers the page the hold key the
// desktop listens to, as QUORVEL_HOLD_KEY chose it at start-up.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/store_fixture.hpp"
#include "tests/support/tool_run.hpp"
// X11 last: its macros (None, Bool, Status) clash with names above.
#include "tests/support/x11_session.hpp"

namespace quorvel {
namespace {

// What the tool wrote to its standard error when its standard input ended at once.
std::string notice_of(const std::vector<std::string>& set_env, const std::vector<std::string>& unset_env,
                      const testing::TempDir& scratch) {
  const auto errors = scratch.path() / "errors.txt";
  const std::string data = (scratch.path() / "data").string();
  {
    testing::LineTool tool(
        {QUORVEL_INVOKE, {"--data-dir", data, "--keychain", "memory", "--dictate"}, set_env, unset_env, {}}, errors);
  }
  std::ifstream in(errors);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(InvokeListening, WithoutADisplayNothingIsSaidToBeHeard) {
  testing::TempDir scratch;
  const std::string said = notice_of({}, {"DISPLAY"}, scratch);
  EXPECT_NE(said.find("no X display"), std::string::npos) << said;
  EXPECT_EQ(said.find("to dictate"), std::string::npos) << said;
}

TEST(InvokeListening, AnUnknownHoldKeyIsNamedAndTheDefaultHoldsAsDoesTheWindowManagersChord) {
  testing::X11Session session;
  testing::TempDir scratch;
  const std::string said = notice_of({"QUORVEL_HOLD_KEY=NoSuchKeyName", "DISPLAY=" + session.display()}, {}, scratch);
  EXPECT_NE(said.find("QUORVEL_HOLD_KEY=NoSuchKeyName names no key of this keyboard; Control_R is the hold key"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("hold Control_R to dictate"), std::string::npos) << said;
  EXPECT_NE(said.find("holds a shortcut chord"), std::string::npos) << "openbox holds Alt+Space: " << said;
}

// get_hold_key's answer line when the tool starts with `set_env` and without `unset_env`.
std::string hold_key_answer(const std::vector<std::string>& set_env, const std::vector<std::string>& unset_env,
                            const testing::TempDir& scratch) {
  const std::string data = (scratch.path() / "data").string();
  const std::string request = std::string(R"({"command":"get_hold_key","args":{}})") + "\n";
  const std::vector<std::string> args{"--data-dir", data, "--keychain", "memory"};
  const testing::ToolRun run = testing::run_tool({QUORVEL_INVOKE, args, set_env, unset_env, request}, scratch.path());
  EXPECT_EQ(run.exit_code, 0);
  return run.lines.empty() ? std::string() : run.lines.front();
}

TEST(InvokeListening, TheHoldKeyTheDesktopListensToIsTheAnswerOfGetHoldKey) {
  testing::X11Session session;
  testing::TempDir scratch;
  const std::string display = "DISPLAY=" + session.display();
  const struct {
    std::vector<std::string> set_env;
    std::vector<std::string> unset_env;
    std::string answer;
  } cases[] = {
      {{display, "QUORVEL_HOLD_KEY=Super_R"}, {}, R"({"ok":"Super_R"})"},
      {{display, "QUORVEL_HOLD_KEY=0xffc5"}, {}, R"({"ok":"F8"})"},  // a keysym number reads as its name
      {{display, "QUORVEL_HOLD_KEY=NoSuchKeyName"}, {}, R"({"ok":"Control_R"})"},
      {{display, "QUORVEL_HOLD_KEY="}, {}, R"({"ok":"Control_R"})"},
      {{display}, {"QUORVEL_HOLD_KEY"}, R"({"ok":"Control_R"})"},
      {{"QUORVEL_HOLD_KEY=Super_R"}, {"DISPLAY"}, R"({"ok":null})"},  // no desktop listens
  };
  for (const auto& c : cases) EXPECT_EQ(hold_key_answer(c.set_env, c.unset_env, scratch), c.answer) << c.set_env.back();
}

}  // namespace
}  // namespace quorvel
