// The one shared state of the application, built at start-up after the store opened and before
// any command runs. Fields are added by the subsystems that own them. Lock order: the local-data
// lock (only tried), the settings mutex, the session-state mutex, then the file-task queue's and the
// shortcut manager's mutexes (each held briefly), the store mutex innermost.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "src/app_services.hpp"
#include "src/app_surfaces.hpp"
#include "src/local_asr/local_asr.hpp"
#include "src/platform/audio_host.hpp"
#include "src/event_sink.hpp"
#include "src/session_state.hpp"
#include "src/shortcut_manager.hpp"
#include "src/storage/local_data_lock.hpp"
#include "src/storage/local_store.hpp"

namespace quorvel {

struct AppContext {
  explicit AppContext(storage::LocalStore local_store) : store(std::move(local_store)) {}
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  storage::LocalStore store;
  storage::LocalDataLock local_data_lock;
  // Set while an update is being installed (only by the update installation).
  std::atomic<bool> update_installing{false};
  // Held by every writer of the settings document from its read until its save returned.
  std::mutex settings_mutex;
  // The history store, the file-task queue, the dictation session and the import sessions, as far
  // as the entry commands and the local-data cleanup reach them.
  std::unique_ptr<HistoryClearing> history = std::make_unique<NoHistoryRecords>();
  std::unique_ptr<FileTaskActivity> file_tasks = std::make_unique<NoFileTasks>();
  std::unique_ptr<SessionActivity> session = std::make_unique<NoSession>();
  std::unique_ptr<ImportSessions> imports = std::make_unique<NoImportSessions>();
  // The page's events; the window shell installs its own sink.
  std::unique_ptr<EventSink> events = std::make_unique<DroppedEvents>();
  // The session-state mutex with the controller and the current Snapshot.
  SessionState session_state;
  // The shortcut engine behind its own mutex, held only for its bookkeeping.
  std::mutex shortcut_mutex;
  hotkey::ShortcutManager shortcuts;
  std::unique_ptr<TrayMenu> tray = std::make_unique<NoTray>();
  std::unique_ptr<OverlayConfiguration> overlay = std::make_unique<NoOverlay>();
  std::unique_ptr<PermissionProbe> permissions = std::make_unique<UngatedPermissions>();
  std::unique_ptr<LocalModel> local_model = std::make_unique<NoLocalModel>();
  std::unique_ptr<HistoryTargets> history_targets = std::make_unique<NoHistoryTargets>();
  // The on-device recogniser over the data directory's "models" folder, and the asynchronous
  // runtime that its download runs on (both set by the start-up).
  std::optional<local_asr::LocalAsr> local_asr;
  boost::asio::any_io_executor executor;
  // The machine's microphones (PulseAudio in the program; set by the start-up).
  std::shared_ptr<platform::AudioHost> audio_host;
};

inline storage::LocalDataReadGuard local_data_read(AppContext& app) {
  return storage::local_data_read(app.local_data_lock, app.update_installing);
}

}  // namespace quorvel
