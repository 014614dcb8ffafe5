// The program's own start-up and end: an application whose executor no longer runs (as at exit,
// once the runtime stopped) still ends, instead of waiting forever for work queued on it; and the
// clipboard the program serves goes to the clipboard manager at its clean end.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>

#include <boost/asio/io_context.hpp>

#include "native/desktop/desktop.hpp"
#include "native/platform.hpp"
#include "native/qv.h"
#include "src/app/run.hpp"
#include "src/app/startup.hpp"
#include "src/platform/keychain.hpp"
#include "tests/support/keychain_binding.hpp"
#include "tests/support/store_fixture.hpp"
// X11 last: its macros (None, Bool, Status) clash with names above.
#include "tests/support/x11_selection_peers.hpp"
#include "tests/support/x11_session.hpp"

namespace quorvel::testing {
namespace {

TEST(ApplicationExit, AnIdleApplicationEndsWithoutARunningExecutor) {
  TempDir scratch;
  bind_keychain(std::make_shared<platform::MemoryKeychain>());
  const platform::AppDirs dirs{scratch.path() / "data", scratch.path() / "cache", scratch.path() / "logs",
                               scratch.path() / "autostart"};
  boost::asio::io_context stopped;  // nothing runs it
  GatewayConfig service;
  service.origin = "http://127.0.0.1:9";
  auto app = open_application(dirs, stopped.get_executor(), std::nullopt, std::move(service));
  ASSERT_TRUE(app);
  auto ended = std::async(std::launch::async, [&app] { app.reset(); });
  if (ended.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the application did not end";
    std::_Exit(1);  // the end is stuck: waiting for it would hang the run
  }
  bind_keychain(nullptr);
}

// A window shell whose event loop copies a text to the clipboard, as a dictation's paste leaves the
// user's clipboard served by this program, and then ends.
class CopyingShell final : public Shell {
 public:
  bool claim_instance(const std::vector<std::string>&) override { return true; }
  ShellSurfaces surfaces(const std::filesystem::path&) override { return {}; }
  void show_startup_alert(std::string_view code) override { ADD_FAILURE() << "start-up alert " << code; }
  int run(CommandDispatcher&, const RunHandlers&) override {
    copied = qv_copy_text("kept after the program 阔维");
    return 0;
  }
  bool copied = false;
};

// X11 keeps no clipboard once its owner is gone: every end of the program left it empty.
TEST(ApplicationExit, TheClipboardTheProgramServesGoesToTheClipboardManagerAtACleanEnd) {
  X11Session session;
  auto platform = native::Platform::open(native::PlatformOptions::from_environment());
  ASSERT_TRUE(platform->desktop()) << "the X11 desktop on " << session.display();
  auto previous = native::install_platform(platform);
  bind_keychain(std::make_shared<platform::MemoryKeychain>());
  TestClipboardManager manager(session.display());
  CopyingShell shell;
  RunConfig config;
  config.dirs = platform::AppDirs{std::filesystem::path(session.runtime_dir()) / "data",
                                  std::filesystem::path(session.runtime_dir()) / "cache",
                                  std::filesystem::path(session.runtime_dir()) / "logs",
                                  std::filesystem::path(session.runtime_dir()) / "autostart"};
  config.service.origin = "http://127.0.0.1:9";
  config.input_path = false;
  EXPECT_EQ(run(shell, std::move(config)), 0);
  ASSERT_TRUE(shell.copied);
  EXPECT_EQ(manager.saves(), 1);
  native::install_platform(std::move(previous));
  platform.reset();  // this process no longer serves anything
  bind_keychain(nullptr);

  const auto out = std::filesystem::path(session.runtime_dir()) / "xclip.out";
  session.run({"sh", "-c", "xclip -selection clipboard -o > '" + out.string() + "' 2>/dev/null"});
  std::ifstream in(out, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "kept after the program 阔维");
}

}  // namespace
}  // namespace quorvel::testing
