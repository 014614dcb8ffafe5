// The one shared state of the application, built at start-up after the store opened and before
// any command runs. Fields are added by the subsystems that own them. Lock order: the local-data
// lock (only tried), the settings mutex, the session-state mutex, then the file-task queue's and the
// shortcut manager's mutexes (each held briefly), the store mutex innermost.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "base/mutex.hpp"
#include "src/app/apple_sign_in_window.hpp"
#include "src/app/event_sink.hpp"
#include "src/app/login_window.hpp"
#include "src/app/services.hpp"
#include "src/app/session_state.hpp"
#include "src/app/surfaces.hpp"
#include "src/gateway/gateway_client.hpp"
#include "src/import/manager.hpp"
#include "src/local_asr/local_asr.hpp"
#include "src/platform/app_dirs.hpp"
#include "src/platform/audio_host.hpp"
#include "src/platform/credential_cache.hpp"
#include "src/platform/file_picker.hpp"
#include "src/providers/client.hpp"
#include "src/shortcuts/manager.hpp"
#include "src/storage/data_folder_lock.hpp"
#include "src/storage/local_data_lock.hpp"
#include "src/storage/local_store.hpp"
#include "src/update/updater.hpp"

namespace quorvel {

namespace session {
class DictationSession;
}

// Every part the context is built from. Each slot must be filled: the start-up installs the real
// part or, until its subsystem exists, the stand-in that says so; a missing one fails the start-up.
struct AppParts {
  // This process's claim on the data folder; only the start-up makes one (tests may go without).
  std::optional<storage::DataFolderLock> data_folder;
  std::optional<storage::LocalStore> store;
  platform::AppDirs dirs;                              // the folders the store was opened in
  std::shared_ptr<CredentialCache> credentials;        // the process's one cache, the store's key read through it
  std::optional<GatewayClient> gateway;                // the service client over that cache
  std::optional<providers::ProviderClient> providers;  // the user's providers, their keys in that cache
  std::shared_ptr<const local_asr::LocalAsr> local_asr;
  boost::asio::any_io_executor executor;            // the runtime background work (downloads) is spawned on
  std::shared_ptr<platform::AudioHost> audio_host;  // the machine's microphones
  std::unique_ptr<HistoryClearing> history;
  std::unique_ptr<FileTaskActivity> file_tasks;
  std::unique_ptr<SessionActivity> session;
  std::optional<import::ImportManager> imports;       // the import sessions, with their janitor
  std::shared_ptr<platform::FilePicker> file_picker;  // the desktop's file dialogs
  std::unique_ptr<EventSink> events;
  std::unique_ptr<SessionController> controller;
  std::unique_ptr<StateBroadcast> broadcast;
  std::unique_ptr<TrayMenu> tray;
  std::unique_ptr<OverlayConfiguration> overlay;
  std::unique_ptr<PermissionProbe> permissions;
  std::unique_ptr<HistoryTargets> history_targets;
  std::unique_ptr<AssetScope> asset_scope;
  std::unique_ptr<LoginWindow> login_window;
  std::unique_ptr<AppleSignInWindow> apple_window;
  // The self-updater's endpoint, key and folders, and how the program starts its installed version.
  update::UpdaterConfig updates;
  std::function<void(const std::filesystem::path& program)> restart;
};

struct AppContext {
  // Throws "APP_PART_MISSING: <slot>" when a slot of `parts` is empty.
  explicit AppContext(AppParts parts);
  // Ends the dictation session (and its clean-up) before anything it uses goes.
  ~AppContext();
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  // Declared first, so that it is let go after everything that uses the data folder has ended.
  std::optional<storage::DataFolderLock> data_folder;
  storage::LocalStore store;
  const platform::AppDirs dirs;
  // Every keychain access of the application goes through this cache.
  const std::shared_ptr<CredentialCache> credentials;
  // The one client of the service (copies share its tokens and bootstrap caches).
  const GatewayClient gateway;
  // The requests to the user's own providers, reading their keys through that cache.
  const providers::ProviderClient providers;
  storage::LocalDataLock local_data_lock;
  // Set while an update is being installed (only by the update installation).
  std::atomic<bool> update_installing{false};
  const update::UpdaterConfig updates;
  // Replaces the process with the installed program (tests watch it instead).
  const std::function<void(const std::filesystem::path& program)> restart;
  // Held by every writer of the settings document from its read until its save returned.
  Mutex settings_mutex;
  // The on-device recogniser over the data folder's "models", and the runtime its download runs on.
  std::shared_ptr<const local_asr::LocalAsr> local_asr;
  boost::asio::any_io_executor executor;
  // The machine's microphones (PulseAudio in the program).
  std::shared_ptr<platform::AudioHost> audio_host;
  // The history store, the file-task queue and the dictation session, as far as the entry commands
  // and the local-data cleanup reach them.
  std::unique_ptr<HistoryClearing> history;
  std::unique_ptr<FileTaskActivity> file_tasks;
  std::unique_ptr<SessionActivity> session;
  // The import sessions, kept in memory only.
  const import::ImportManager imports;
  // The file dialogs (opening audio files, saving a template).
  const std::shared_ptr<platform::FilePicker> file_picker;
  // The page's events.
  std::unique_ptr<EventSink> events;
  // The session-state mutex with the controller and the current Snapshot.
  SessionState session_state;
  // The shortcut engine behind its own mutex, held only for its bookkeeping.
  Mutex shortcut_mutex;
  quorvel::shortcuts::ShortcutManager shortcuts QV_GUARDED_BY(shortcut_mutex);
  std::unique_ptr<TrayMenu> tray;
  std::unique_ptr<OverlayConfiguration> overlay;
  std::unique_ptr<PermissionProbe> permissions;
  std::unique_ptr<HistoryTargets> history_targets;
  // The local files the page may load (retained recordings); the window shell installs its own.
  std::unique_ptr<AssetScope> asset_scope;
  // The WeChat sign-in's window.
  std::unique_ptr<LoginWindow> login_window;
  // The Apple sign-in's web authentication.
  std::unique_ptr<AppleSignInWindow> apple_window;
  // The dictation session over the session state above; installed by the start-up.
  std::shared_ptr<session::DictationSession> dictation;

  // The installed dictation session; SESSION_UNAVAILABLE before the start-up installs it.
  session::DictationSession& installed_dictation() const;
};

inline storage::LocalDataReadGuard local_data_read(AppContext& app) {
  return storage::local_data_read(app.local_data_lock, app.update_installing);
}

}  // namespace quorvel
