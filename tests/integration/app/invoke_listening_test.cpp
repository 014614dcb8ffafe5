// quorvel-invoke --dictate says plainly what it listens to: no display, a hold key that names no key
// of the keyboard, a chord the window manager holds.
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

}  // namespace
}  // namespace quorvel
