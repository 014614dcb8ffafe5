/*
 * Runs the local model commands by name through the command registry, as JSON in and JSON out,
 * against a real store and a temporary model folder. The fixture wires an `AppContext` whose
 * activity objects are plain switches, so a test can make the application look busy. Answers are
 * compared with the package on disk and with the stored status.
 */
#include "src/local_asr/commands.hpp"

#include <gtest/gtest.h>

#include "src/app_context.hpp"
#include "src/commands/invoke.hpp"
#include "src/runtime/runtime.hpp"
#include "tests/support/store_fixture.hpp"
#include "tests/unit/src/local_asr/package_fixture.hpp"
#include "tests/unit/src/local_asr/tone_audio.hpp"

namespace quorvel::local_asr {
namespace {

namespace fs = std::filesystem;

// One flag serves both interfaces: `on` means a busy file task, or a session that cannot start.
class Switch : public FileTaskActivity, public SessionActivity {
 public:
  bool busy() const override { return on; }
  bool can_start() const override { return !on; }
  bool on = false;
};

class ModelCommandsTest : public quorvel::testing::StoreTest {
 protected:
  ModelCommandsTest() : app(open_store()) {
    app.local_asr.emplace(models.path() / "models",
                          test_package::table_for(test_audio::kTonePackage,
                                                  fs::path(QUORVEL_FIXTURES) / "local_asr" / "tones-punct.tar.bz2"));
    app.executor = runtime.executor();
    auto tasks = std::make_unique<Switch>();
    auto sessions = std::make_unique<Switch>();
    // The raw pointers are taken before the move and stay valid, since moving a `unique_ptr` does
    // not move its object.
    file_tasks = tasks.get();
    session = sessions.get();
    app.file_tasks = std::move(tasks);
    app.sessions = std::move(sessions);
  }

  // The prefix tells success from failure, as the value alone may not.
  std::string answer(std::string_view name) {
    const auto a = commands::invoke(registry, name, "{}", &app);
    return (a.ok ? "ok " : "error ") + json::write(a.value);
  }

  test_package::TempFolder models;
  runtime::Runtime runtime;
  const commands::CommandRegistry registry = commands::application_commands();
  // Declared after `models` and `runtime`, so it is destroyed before the folder and executor it
  // uses.
  AppContext app;
  Switch* file_tasks = nullptr;
  Switch* session = nullptr;
};

TEST_F(ModelCommandsTest, StatusFollowsThePackage) {
  EXPECT_EQ(answer("get_local_model_status"),
            R"(ok {"state":"notInstalled","downloadedBytes":0,"totalBytes":null,"error":null})");
  // The parent has to exist first, because `fs::copy` creates only the last folder of the path.
  fs::create_directories(app.local_asr->models_root());
  fs::copy(test_audio::kTonePackage, app.local_asr->package_dir());
  EXPECT_EQ(answer("get_local_model_status"), R"(ok {"state":"ready","downloadedBytes":0,"totalBytes":null,"error":null})");
}

TEST_F(ModelCommandsTest, DownloadRefusedWhileBusyStartsNothing) {
  // Each case turns on one reason alone and off again afterwards, so every refusal is due to its
  // own switch.
  const std::pair<const char*, std::function<void(bool)>> cases[] = {
      {"file task", [&](bool on) { file_tasks->on = on; }},
      {"session", [&](bool on) { session->on = on; }},
      {"update", [&](bool on) { app.update_installing = on; }},
  };
  for (const auto& [name, set] : cases) {
    set(true);
    EXPECT_EQ(answer("download_model"), R"(error "SESSION_BUSY")") << name;
    EXPECT_FALSE(app.local_asr->downloading()) << name;
    EXPECT_EQ(app.local_asr->stored_status().state, ModelState::NotInstalled) << name;
    set(false);
  }
}

TEST_F(ModelCommandsTest, DownloadOfAReadyPackageAndCancelAnswerNull) {
  fs::create_directories(app.local_asr->models_root());
  fs::copy(test_audio::kTonePackage, app.local_asr->package_dir());
  // With the package already in place the command succeeds without starting a download.
  EXPECT_EQ(answer("download_model"), "ok null");
  EXPECT_FALSE(app.local_asr->downloading());
  EXPECT_EQ(app.local_asr->stored_status().state, ModelState::NotInstalled);  // not even the status changes
  // Cancelling with no download running is not an error.
  EXPECT_EQ(answer("cancel_model_download"), "ok null");
}

}  // namespace
}  // namespace quorvel::local_asr
