#include "src/app/commands/session_commands.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "src/app/app_context.hpp"
#include "src/app/invoke.hpp"
#include "tests/support/answer_text.hpp"
#include "tests/support/app_fixture.hpp"

namespace quorvel::session_commands {
namespace {

struct Switches {
  bool session_running = false;
  bool file_task_running = false;
};

class SwitchedController final : public SessionController {
 public:
  explicit SwitchedController(const Switches& on) : on_(on) {}
  bool can_start() const override { return !on_.session_running; }

 private:
  const Switches& on_;
};

// Records whether the session mutex was free (tried from another thread) when it was asked.
class WatchingFileTasks final : public FileTaskActivity {
 public:
  WatchingFileTasks(const Switches& on, Mutex& session) : on_(on), session_(session) {}
  bool busy() const override {
    // A separate thread is needed because the caller might hold the mutex, and try_lock on a mutex
    // the same thread already owns is undefined.
    std::thread probe([this] {
      if (!session_.try_lock()) return;
      // Takes over the lock that try_lock obtained, so it is released when the lambda returns.
      MutexLock taken(session_, std::adopt_lock);
      session_free = true;
    });
    // Joining makes the probe's result visible before the caller goes on.
    probe.join();
    asked = true;
    return on_.file_task_running;
  }
  bool has_work() const override { return on_.file_task_running; }
  local_data_cleanup::Step clear_for_cleanup() override { return {}; }
  void delete_history_tasks(std::string_view) override {}

  // Mutable because busy() is const and still has to record.
  mutable bool asked = false;
  mutable bool session_free = false;

 private:
  const Switches& on_;
  Mutex& session_;
};

class OverlayPreview : public testing::AppStoreTest {
 protected:
  OverlayPreview() : app(app_parts()) {
    app.session_state.controller = std::make_unique<SwitchedController>(on);
    auto tasks = std::make_unique<WatchingFileTasks>(on, app.session_state.mutex);
    // Kept before the move, since the app owns the object afterwards and the test still reads its
    // records.
    file_tasks = tasks.get();
    app.file_tasks = std::move(tasks);
  }

  std::string preview() {
    return testing::answer_text(commands::Invoker(registry, &app).invoke("preview_overlay_placement", "{}"));
  }

  Switches on;
  AppContext app;
  WatchingFileTasks* file_tasks = nullptr;
  const commands::CommandRegistry registry = commands::application_commands();
};

TEST_F(OverlayPreview, ARunningSessionOrFileTaskRefusesItAndAnUpdateDoesNot) {
  on.session_running = true;
  EXPECT_EQ(preview(), R"(error "SESSION_BUSY")");
  EXPECT_FALSE(file_tasks->asked) << "a session that cannot start answers before the file tasks are asked";

  // Session off and file task on, in field order.
  on = {false, true};
  EXPECT_EQ(preview(), R"(error "SESSION_BUSY")");
  EXPECT_TRUE(file_tasks->asked);
  EXPECT_TRUE(file_tasks->session_free) << "the session lock is let go before the file tasks are asked";

  on = {};
  app.update_installing = true;
  EXPECT_EQ(preview(), "ok null") << "an update being installed does not refuse the preview";
}

}  // namespace
}  // namespace quorvel::session_commands
