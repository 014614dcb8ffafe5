// The back end's start-up, shared by the program and quorvel-invoke: the store opened in the
// application's folders, the on-device recogniser over the data folder's "models", the application
// context with the subsystems that exist and the stand-ins of those that do not yet, and the history
// records an earlier run left unfinished repaired. Runs on the starting thread before any command;
// failures throw the store's and the context's codes; repairs only log.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "src/app/app_context.hpp"
#include "src/app/service_config.hpp"
#include "src/app/shell.hpp"
#include "src/local_asr/package.hpp"
#include "src/platform/app_dirs.hpp"
#include "src/platform/credential_cache.hpp"
#include "src/runtime/task.hpp"
#include "src/shortcuts/input_router.hpp"

namespace quorvel {

// Every slot whose subsystem does not exist yet, filled with its stand-in.
AppParts stand_in_parts();

// The history store and the file-task queue of `app` over its own store and folders, in place of
// their stand-ins; used by the start-up and by tests that build a context themselves.
void install_history(AppContext& app);

// The file worker over the queue of `app` (none without one), taking tasks only while the
// application lets one start; FileTaskActivity::stop (also run when the context goes) ends it.
void start_file_worker(AppContext& app);

// The start-up's account task on the context's executor: the service bootstrap fetched, the account
// session stored in the keychain restored (without any keychain prompt; the outcome is only logged)
// and the account state published. The program spawns it once the window shell runs; quorvel-invoke
// waits for it before its first command. `app` outlives the task.
runtime::Task<void> start_account_restore(AppContext& app);

// The stored settings applied to the running parts (shortcut bindings, overlay, labels), as a save
// applies them; an unreadable document leaves the defaults and is logged.
void apply_stored_settings(AppContext& app);

// The input path of a running application, in the setup's order: the sound server's connection made
// ready for the microphone that opens at each press, the hold key, the shortcuts and Escape routed
// into the dictation session, the native callbacks (the overlay, the capsule) reaching the
// application, the chords held, the fallback hot key, the lifecycle monitor (sleep and lock), and
// the first permission check, which starts the key tap and broadcasts the permission states. The
// router is uninstalled when this goes (the tap itself lives as long as the process). Construct on
// the starting thread.
class InputPath {
 public:
  explicit InputPath(AppContext& app);
  ~InputPath();
  InputPath(const InputPath&) = delete;
  InputPath& operator=(const InputPath&) = delete;
  // The input-monitoring status bits after the start (QV_INPUT_MONITORING_*).
  std::uint32_t status() const { return status_; }

 private:
  std::shared_ptr<shortcuts::InputRouter> router_;
  std::uint32_t status_ = 0;
};

// The start-up of the local data and the service client, in this order: the claim on the data
// folder ("LOCAL_DATA_IN_USE" while another process holds it, before anything there is touched;
// the context holds it for its life), the store (data folder,
// history-audio, the record key, the database and its schema), the history repair, the long-dictation
// journal's expiry, the file tasks, the device identity, the on-device recogniser, the service client
// with the account runtime, the settings document (read, never replaced by defaults), the
// temporary-audio key and the context.
// Makes the process's one credential cache, which the context keeps for every part that reaches the
// keychain. `executor` runs the application's background work and must outlive the context;
// `model_table` is the on-device package table the build was configured with (none: no model);
// `service` the service client's and the providers' configuration (the program's: GatewayConfig::product()).
// `surfaces` are the window shell's (empty slots: no page, no tray, no scope, a main thread of the
// session's own). A failure of the device identity throws "KEYCHAIN_UNAVAILABLE" around its cause;
// every other failure throws the step's own code (storage::startup_alert_code maps both).
std::unique_ptr<AppContext> open_application(const platform::AppDirs& dirs,
                                             const boost::asio::any_io_executor& executor,
                                             const std::optional<local_asr::PackageTable>& model_table,
                                             ServiceConfig service, ShellSurfaces surfaces);
// Without a window shell.
std::unique_ptr<AppContext> open_application(const platform::AppDirs& dirs,
                                             const boost::asio::any_io_executor& executor,
                                             const std::optional<local_asr::PackageTable>& model_table,
                                             ServiceConfig service);

}  // namespace quorvel
