// One running process owns a data folder: a second start-up on it, in another process or in this
// one, is refused before it repairs anything there, and the folder is free again once its owner ends.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include <boost/asio/io_context.hpp>

#include "src/app/app_context.hpp"
#include "src/app/startup.hpp"
#include "src/history/record.hpp"
#include "src/history/storage.hpp"
#include "src/storage/data_folder_lock.hpp"
#include "tests/support/failure_of.hpp"
#include "tests/support/history_fixture.hpp"
#include "tests/support/keychain_binding.hpp"
#include "tests/support/store_fixture.hpp"
#include "tests/support/tool_run.hpp"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

class DataFolderClaim : public ::testing::Test {
 protected:
  DataFolderClaim() { bind_keychain(std::make_shared<platform::MemoryKeychain>()); }
  ~DataFolderClaim() override { bind_keychain(nullptr); }

  std::unique_ptr<AppContext> start() {
    GatewayConfig service;
    service.origin = "http://127.0.0.1:9";
    return open_application(dirs, background.get_executor(), std::nullopt, std::move(service));
  }

  std::optional<history::HistoryRecord> stored(AppContext& app, std::string_view id) {
    const auto locked = app.store.lock();
    return history::read_record(locked, id);
  }

  TempDir scratch;
  const platform::AppDirs dirs{scratch.path() / "data", scratch.path() / "cache", scratch.path() / "logs",
                               scratch.path() / "autostart"};
  boost::asio::io_context background;  // nothing runs it
};

// While the program was in a dictation's text stage, a quorvel-invoke on its folder ran the start-up
// repair: the record became "interrupted" and the text delivered afterwards never reached it.
TEST_F(DataFolderClaim, ASecondStartUpOnAHeldFolderIsRefusedBeforeItRepairsAnything) {
  auto owner = start();
  // The owner's dictation, recognised and in its text stage.
  const history::HistoryRecord running =
      history::testing::captured(0, history::phase::kText, history::asset_state::kReady);
  {
    const auto locked = owner->store.lock();
    ASSERT_TRUE(history::write_history_record(locked, running));
  }

  EXPECT_EQ(code_of([&] { start(); }), "LOCAL_DATA_IN_USE") << "a second start-up in this process";
  ToolCall call{QUORVEL_INVOKE, {"--data-dir", dirs.data.string(), "--keychain", "memory", "list_history"}, {}, {}, {}};
  call.unset_env = {"DISPLAY"};
  const ToolRun other = run_tool(call, scratch.path());
  EXPECT_EQ(other.exit_code, 3) << "another process";
  EXPECT_TRUE(other.lines.empty());
  EXPECT_EQ(stored(*owner, running.id)->recording->phase, history::phase::kText) << "nothing was repaired";

  // Once the owner has ended, the next start-up owns the folder and repairs what it left.
  owner.reset();
  auto next = start();
  const auto repaired = stored(*next, running.id);
  EXPECT_EQ(repaired->recording->phase, history::phase::kInterrupted);
  EXPECT_EQ(repaired->status, history::status::kInterrupted);
}

TEST(DataFolderLock, IsExclusiveAcrossOpensUntilLetGoAndItsFileIsPrivate) {
  TempDir scratch;
  const fs::path folder = scratch.path() / "data";
  std::optional<storage::DataFolderLock> held = storage::DataFolderLock::acquire(folder);
  EXPECT_EQ(code_of([&] { storage::DataFolderLock::acquire(folder); }), "LOCAL_DATA_IN_USE");
  struct stat info {};
  ASSERT_EQ(::stat((folder / storage::kDataFolderLockFile).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  held.reset();
  EXPECT_NO_THROW(storage::DataFolderLock::acquire(folder)) << "free again once let go";
}

}  // namespace
}  // namespace quorvel::testing
