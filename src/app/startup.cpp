#include "src/app/startup.hpp"

#include "src/storage/local_store.hpp"

namespace quorvel {

AppParts stand_in_parts() {
  AppParts parts;
  parts.history = std::make_unique<NoHistoryRecords>();
  parts.file_tasks = std::make_unique<NoFileTasks>();
  parts.session = std::make_unique<NoSession>();
  parts.imports = std::make_unique<NoImportSessions>();
  parts.events = std::make_unique<DroppedEvents>();
  parts.controller = std::make_unique<NoSessionController>();
  parts.broadcast = std::make_unique<NoStateBroadcast>();
  parts.tray = std::make_unique<NoTray>();
  parts.overlay = std::make_unique<NoOverlay>();
  parts.permissions = std::make_unique<UngatedPermissions>();
  parts.history_targets = std::make_unique<NoHistoryTargets>();
  return parts;
}

std::unique_ptr<AppContext> open_application(const platform::AppDirs& dirs,
                                             const boost::asio::any_io_executor& executor) {
  AppParts parts = stand_in_parts();
  parts.credentials = std::make_shared<CredentialCache>();
  parts.store.emplace(storage::LocalStore::open(dirs, *parts.credentials));
  parts.dirs = dirs;
  parts.local_asr = std::make_shared<const local_asr::LocalAsr>(dirs.data / "models");
  parts.executor = executor;
  return std::make_unique<AppContext>(std::move(parts));
}

}  // namespace quorvel
