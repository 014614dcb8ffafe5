#include "src/app/startup.hpp"

#include "base/failure.hpp"
#include "base/log.hpp"
#include "base/mutex.hpp"
#include "native/qv.h"
#include "src/account/runtime.hpp"
#include "src/account/session.hpp"
#include "src/app/account_publishing.hpp"
#include "src/app/commands/settings_commands.hpp"
#include "src/app/dictation.hpp"
#include "src/app/file_recognition.hpp"
#include "src/app/file_task_activity.hpp"
#include "src/app/permissions.hpp"
#include "src/app/stored_history.hpp"
#include "src/file_transcription/worker.hpp"
#include "src/history/recovery.hpp"
#include "src/long_tasks/rows.hpp"
#include "src/platform/pulse_audio_host.hpp"
#include "src/recordings/protected_audio.hpp"
#include "src/runtime/blocking_pool.hpp"
#include "src/settings/store.hpp"
#include "src/shortcuts/chords.hpp"
#include "src/storage/data_folder_lock.hpp"
#include "src/storage/local_store.hpp"

namespace quorvel {

void install_history(AppContext& app) {
  app.history = std::make_unique<StoredHistory>(app.store);
  app.history_targets = std::make_unique<StoredHistory>(app.store);
  using file_transcription::kTaskChangedEvent;
  auto queue = std::make_unique<file_transcription::FileTasks>(
      app.store, app.dirs.data / file_transcription::kTasksFolder, [&app] {
        try {
          app.events->emit(kTaskChangedEvent, nullptr);
        } catch (const std::exception& error) { log::warn("file_task_changed_emit_failed", {}, failure_code(error)); }
      });
  try {
    queue->load();
  } catch (const std::exception& error) { log::warn("file_task_recovery_read_failure", {}, failure_code(error)); }
  app.file_tasks = std::make_unique<QueuedFileTasks>(std::move(queue));
}

void start_file_worker(AppContext& app) {
  file_transcription::FileTasks* queue = app.file_tasks->queue();
  if (!queue) return;
  file_transcription::WorkerSeams seams;
  seams.recognition = std::make_shared<FileTaskRecognition>(
      recognition::Recognizer(app.gateway, app.providers, app.local_asr), app.executor);
  // A task starts only while no local data is being cleared, no update installs and the session
  // could start one of its own (nothing running, arming, pending or held by a long task).
  seams.gate = [&app](const std::function<bool()>& reserve) {
    try {
      const storage::LocalDataReadGuard local_data = local_data_read(app);
      return app.session->run_if_can_start(reserve);
    } catch (const std::exception&) { return false; }
  };
  seams.emit = [&app](std::string_view event, const json::Ordered& payload) { app.events->emit(event, payload); };
  queue->set_worker(file_transcription::start_file_worker(*queue, std::move(seams), app.executor));
}

AppParts stand_in_parts() {
  AppParts parts;
  parts.history = std::make_unique<NoHistoryRecords>();
  parts.file_tasks = std::make_unique<NoFileTasks>();
  parts.session = std::make_unique<NoSession>();
  parts.events = std::make_unique<DroppedEvents>();
  parts.controller = std::make_unique<NoSessionController>();
  parts.broadcast = std::make_unique<NoStateBroadcast>();
  parts.tray = std::make_unique<NoTray>();
  parts.login_window = std::make_unique<NoLoginWindow>();
  parts.apple_window = std::make_unique<NoAppleSignInWindow>();
  parts.overlay = std::make_unique<NoOverlay>();
  parts.permissions = system_permissions::native_permissions();
  parts.history_targets = std::make_unique<NoHistoryTargets>();
  parts.asset_scope = std::make_unique<UnscopedAssets>();
  parts.restart = [](const std::filesystem::path& program) { update::restart_into(program); };
  return parts;
}

namespace {

// The build's commit, fixed when the build was configured.
constexpr std::string_view kBuildCommit = QUORVEL_BUILD_COMMIT;

// Reading the journal deletes the records past their age; what it finds is not needed here.
void expire_long_tasks(const storage::LocalStore& store) {
  try {
    static_cast<void>(long_tasks::read_long_tasks(store));
  } catch (const std::exception&) { log::warn("long_recovery_read_failure", {}, "LONG_TASK_RECOVERY_READ_FAILED"); }
}

DeviceCredentials device_identity(CredentialCache& credentials) {
  try {
    return GatewayClient::load_credentials(credentials);
  } catch (const std::exception&) { rethrow_as("KEYCHAIN_UNAVAILABLE"); }
}

}  // namespace

std::unique_ptr<AppContext> open_application(const platform::AppDirs& dirs,
                                             const boost::asio::any_io_executor& executor,
                                             const std::optional<local_asr::PackageTable>& model_table,
                                             ServiceConfig service, ShellSurfaces surfaces) {
  AppParts parts = stand_in_parts();
  // Nothing of the folder is read or repaired while another process runs on it.
  parts.data_folder.emplace(storage::DataFolderLock::acquire(dirs.data));
  parts.credentials = std::make_shared<CredentialCache>();
  parts.store.emplace(storage::LocalStore::open(dirs, *parts.credentials));
  // An earlier run's recordings folder that others may read is narrowed now, not at the next recording.
  try {
    protected_audio::prepare_folder(dirs);
  } catch (const std::exception& error) { log::warn("temporary_audio_folder_unavailable", {}, failure_code(error)); }
  history::recover(*parts.store);
  expire_long_tasks(*parts.store);
  parts.dirs = dirs;
  const DeviceCredentials identity = device_identity(*parts.credentials);
  parts.local_asr = std::make_shared<const local_asr::LocalAsr>(dirs.data / "models", model_table);
  parts.executor = executor;
  parts.providers.emplace(providers::ProviderKeys(parts.credentials),
                          providers::ProviderTransport{service.gateway.extra_ca_pem}, service.provider_check);
  parts.updates = std::move(service.updates);
  if (parts.updates.download_folder.empty()) parts.updates.download_folder = dirs.cache / "updates";
  parts.gateway.emplace(std::move(service.gateway), parts.credentials, identity,
                        std::make_shared<account::AccountRuntime>());
  if (log::diagnostics_enabled())
    log::diagnostic("build=" + std::string(kBuildCommit) + " gateway=" + parts.gateway->origin());
  // Required here: a document that cannot be read ends the start-up instead of being replaced.
  settings::require_readable_settings(*parts.store);
  const settings::DictationSettings stored = settings::dictation_settings(*parts.store);
  protected_audio::prepare_key(*parts.credentials);
  // Puts the API keys of the providers the settings choose into the credential cache.
  static_cast<void>(parts.providers->keys().settings_snapshot(stored));
  parts.audio_host = platform::make_pulse_audio_host();
  parts.imports.emplace();
  parts.file_picker = platform::make_desktop_file_picker();
  if (surfaces.events) parts.events = std::move(surfaces.events);
  if (surfaces.tray) parts.tray = std::move(surfaces.tray);
  if (surfaces.asset_scope) parts.asset_scope = std::move(surfaces.asset_scope);
  if (surfaces.login_window) parts.login_window = std::move(surfaces.login_window);
  if (surfaces.apple_window) parts.apple_window = std::move(surfaces.apple_window);
  auto app = std::make_unique<AppContext>(std::move(parts));
  install_history(*app);
  SessionSeams seams = product_session_seams(*app);
  if (surfaces.main_thread) seams.main_thread = std::move(surfaces.main_thread);
  install_session(*app, std::move(seams));
  settings_commands::apply(*app, stored);
  start_file_worker(*app);
  return app;
}

std::unique_ptr<AppContext> open_application(const platform::AppDirs& dirs,
                                             const boost::asio::any_io_executor& executor,
                                             const std::optional<local_asr::PackageTable>& model_table,
                                             ServiceConfig service) {
  return open_application(dirs, executor, model_table, std::move(service), ShellSurfaces{});
}

runtime::Task<void> start_account_restore(AppContext& app) {
  return runtime::spawn(app.executor, [&app]() -> boost::asio::awaitable<void> {
    // Nothing at start-up may ask the user for the keychain.
    const GatewayClient client = app.gateway.with_interaction(platform::Interaction::NotAllowed);
    try {
      co_await client.refresh_bootstrap();
    } catch (const std::exception& error) { log::warn("startup_bootstrap_failed", {}, failure_code(error)); }
    try {
      const bool restored = co_await account::restore_account(client);
      log::info("startup_account_restore", {{"restored", restored ? "true" : "false"}});
    } catch (const std::exception& error) { log::warn("startup_account_restore_failed", {}, failure_code(error)); }
    publish_account_state(app);
  });
}

void apply_stored_settings(AppContext& app) {
  try {
    settings_commands::apply(app, settings::dictation_settings(app.store));
  } catch (const std::exception& error) { log::warn("startup_settings_apply_failed", {}, failure_code(error)); }
}

InputPath::InputPath(AppContext& app) : router_(std::make_shared<shortcuts::InputRouter>(session_input_routes(app))) {
  // The microphone opens at every press of the hold key: the sound server's connection is made now,
  // off this thread, and kept.
  runtime::blocking_pool_of(app.executor).submit([host = app.audio_host] { host->prepare(); });
  shortcuts::install_input_router(router_);
  // From here on the native callbacks reach the application.
  install_native_callback_target(&app);
  // The chords of the bindings in force are held from the start, not only after a save changed
  // them: a chord another program holds (openbox and GNOME hold Alt+Space) is the start's failure.
  std::vector<shortcuts::ShortcutBinding> bindings;
  {
    MutexLock lock(app.shortcut_mutex);
    bindings = app.shortcuts.bindings();
  }
  shortcuts::hold_binding_chords(bindings);
  // The fallback hot key serves until the key tap starts (which unregisters it).
  const bool fallback = qv_start_fallback_hotkey();
  qv_start_lifecycle_monitor();
  // The first permission check starts the tap when no session runs, and broadcasts the states.
  const Snapshot state = system_permissions::check(app);
  status_ = (state.input_monitoring ? QV_INPUT_MONITORING_GRANTED : 0u) |
            (state.input_monitoring_effective ? QV_INPUT_MONITORING_TAP_RUNNING : 0u) |
            (state.accessibility ? QV_INPUT_MONITORING_TRUSTED : 0u) |
            (state.input_monitoring_restart_suggested ? QV_INPUT_MONITORING_START_FAILED : 0u);
  if (status_ & QV_INPUT_MONITORING_START_FAILED)
    log::warn("input_monitoring_start_failed", {{"status", std::to_string(status_)}});
  if (!(status_ & QV_INPUT_MONITORING_TAP_RUNNING) && !fallback)
    log::warn("input_path_unavailable", {{"status", std::to_string(status_)}}, "SHORTCUT_LISTENER_UNAVAILABLE");
}

InputPath::~InputPath() {
  shortcuts::install_input_router(nullptr);
  install_native_callback_target(nullptr);
  router_->settle();
}

}  // namespace quorvel
