#include "src/app/startup.hpp"

#include "base/failure.hpp"
#include "src/app/file_task_queue.hpp"
#include "src/app/stored_history.hpp"
#include "src/history/recovery.hpp"
#include "src/log.hpp"

namespace quorvel {

void install_history(AppContext& app, const platform::AppDirs& dirs) {
  app.history = std::make_unique<StoredHistory>(app.store);
  app.history_targets = std::make_unique<StoredHistory>(app.store);
  auto queue = std::make_unique<FileTaskQueue>(app.store, dirs.data / kFileTaskFolder, [&app] {
    try {
      app.events->emit(kFileTaskChangedEvent, nullptr);
    } catch (const std::exception& error) {
      log::warn("file_task_changed_emit_failed", {}, failure_code(error));
    }
  });
  try {
    queue->load();
  } catch (const std::exception& error) {
    log::warn("file_task_recovery_read_failure", {}, failure_code(error));
  }
  app.file_tasks = std::move(queue);
}

std::unique_ptr<AppContext> start_application(const platform::AppDirs& dirs, CredentialCache& credentials) {
  auto app = std::make_unique<AppContext>(storage::LocalStore::open(dirs, credentials));
  history::recover(app->store);
  install_history(*app, dirs);
  return app;
}

}  // namespace quorvel
