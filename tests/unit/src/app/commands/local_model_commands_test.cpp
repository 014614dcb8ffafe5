#include "src/app/commands/local_model_commands.hpp"

#include <gtest/gtest.h>

#include "src/app/app_context.hpp"
#include "src/app/invoke.hpp"
#include "src/runtime/runtime.hpp"
#include "tests/support/answer_text.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/package_fixture.hpp"
#include "tests/support/store_fixture.hpp"
#include "tests/support/tone_audio.hpp"

namespace quorvel::local_asr {
namespace {

namespace fs = std::filesystem;

struct Busy {
  bool on = false;
};

class SwitchedFileTasks final : public FileTaskActivity {
 public:
  explicit SwitchedFileTasks(const Busy& busy) : busy_(busy) {}
  bool busy() const override { return busy_.on; }
  bool has_work() const override { return busy_.on; }
  local_data_cleanup::Step clear_for_cleanup() override { return {}; }
  void delete_history_tasks(std::string_view) override {}

 private:
  const Busy& busy_;
};

class SwitchedSession final : public SessionActivity {
 public:
  explicit SwitchedSession(const Busy& busy) : busy_(busy) {}
  std::optional<bool> clear_results_if_idle(const std::function<bool()>&) override { return std::nullopt; }
  // Work runs only while the flag is off. When busy, the short circuit returns false without
  // calling it, which is how a caller learns that nothing was started.
  bool run_if_can_start(const std::function<bool()>& work) override { return !busy_.on && work(); }

 private:
  const Busy& busy_;
};

class ModelCommandsTest : public quorvel::testing::AppStoreTest {
 protected:
  ModelCommandsTest() : app(app_parts()) {
    // The models subfolder does not exist yet, so tests start with no package and must create the
    // root before they copy one in.
    app.local_asr = std::make_shared<const LocalAsr>(
        models.path() / "models",
        test_package::table_for(test_audio::kTonePackage,
                                fs::path(QUORVEL_FIXTURES) / "local_asr" / "tones-punct.tar.bz2"));
    app.executor = runtime.executor();
    app.file_tasks = std::make_unique<SwitchedFileTasks>(file_task_running);
    app.session = std::make_unique<SwitchedSession>(session_running);
  }

  std::string answer(std::string_view name) {
    return testing::answer_text(commands::Invoker(registry, &app).invoke(name, "{}"));
  }

  test_package::TempFolder models;
  runtime::Runtime runtime;
  const commands::CommandRegistry registry = commands::application_commands();
  AppContext app;
  Busy file_task_running;
  Busy session_running;
};

TEST_F(ModelCommandsTest, StatusFollowsThePackage) {
  EXPECT_EQ(answer("get_local_model_status"),
            R"(ok {"state":"notInstalled","downloadedBytes":0,"totalBytes":null,"error":null})");
  // The copy does not create missing parent folders, so the root has to come first.
  fs::create_directories(app.local_asr->models_root());
  fs::copy(test_audio::kTonePackage, app.local_asr->package_dir());
  // Files on disk are enough for ready. No download ran, so the byte count stays 0.
  EXPECT_EQ(answer("get_local_model_status"),
            R"(ok {"state":"ready","downloadedBytes":0,"totalBytes":null,"error":null})");
}

TEST_F(ModelCommandsTest, DownloadRefusedWhileBusyStartsNothing) {
  // Three independent reasons to refuse; the update flag sits on the app itself. The loop clears
  // each one before the next, so a refusal comes from the named cause alone.
  const std::pair<const char*, std::function<void(bool)>> cases[] = {
      {"file task", [&](bool on) { file_task_running.on = on; }},
      {"session", [&](bool on) { session_running.on = on; }},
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
  EXPECT_EQ(answer("download_model"), "ok null");
  EXPECT_FALSE(app.local_asr->downloading());
  // The stored status is kept apart from what get_local_model_status works out from the files, so
  // it still says NotInstalled beside a complete package.
  EXPECT_EQ(app.local_asr->stored_status().state, ModelState::NotInstalled);  // not even the status changes
  EXPECT_EQ(answer("cancel_model_download"), "ok null");
}

}  // namespace
}  // namespace quorvel::local_asr
