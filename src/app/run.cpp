/*
 * Takes the process from its first probe to its exit status, keeping the background runtime, the
 * application context, the input path and the two start-up tasks as locals of one function.
 * Control passes the early returns, opens the context, then enters the shell's loop, which calls
 * back through handlers that capture those locals by reference. Teardown follows the dependencies:
 * input, tasks, context, runtime. A std::exception while the context opens becomes an alert code,
 * and the result is still 0.
 */
#include "src/app/run.hpp"

#include <memory>
#include <string>

#include "base/failure.hpp"
#include "base/log.hpp"
#include "native/qv.h"
#include "src/account/payments.hpp"
#include "src/app/app_context.hpp"
#include "src/app/commands/account_commands.hpp"
#include "src/app/commands/sign_in_commands.hpp"
#include "src/app/commands/update_commands.hpp"
#include "src/app/dispatcher.hpp"
#include "src/app/run_events.hpp"
#include "src/app/service_config.hpp"
#include "src/app/startup.hpp"
#include "src/app/tray_actions.hpp"
#include "src/diagnostics/log_file.hpp"
#include "src/runtime/runtime.hpp"
#include "src/session/session.hpp"
#include "src/storage/local_store.hpp"
#include "src/storage/startup_alert.hpp"

namespace quorvel {
namespace {

// Missing folders or a file that cannot be opened do not stop the start-up; the failure is only
// logged as a warning.
void open_log(const std::optional<platform::AppDirs>& dirs) {
  if (!dirs) return;
  try {
    diagnostics::open_log_file(dirs->logs);
  } catch (const std::exception& error) { log::warn("log_file_unavailable", {}, failure_code(error)); }
}

}  // namespace

int run(Shell& shell, RunConfig config) {
  // Nothing has happened yet: no folder, no keychain access, no window.
  if (qv_target_probe()) return 0;
  if (qv_keychain_probe()) return 0;
  // Decided before anything touches the data folder: a second instance hands its URLs over and ends.
  if (!shell.claim_instance(config.urls)) return 0;
  open_log(config.dirs);
  log::info("application_start", {{"version", config.service.client_version}});

  // Built before the folders are checked: a run without them passes an empty recordings path here
  // and fails inside the try block below, where the alert is shown.
  ShellSurfaces surfaces =
      shell.surfaces(config.dirs ? config.dirs->data / storage::kHistoryAudioFolder : std::filesystem::path());
  // Declared before app, so an early return or an exception destroys the context before the
  // runtime whose executor it uses.
  runtime::Runtime background;
  std::unique_ptr<AppContext> app;
  try {
    if (!config.dirs) throw Failure("LOCAL_DATA_DIRECTORY_UNAVAILABLE");
    ServiceConfig service(std::move(config.service));
    service.updates = std::move(config.updates);
    app = open_application(*config.dirs, background.executor(), config.model_table, std::move(service),
                           std::move(surfaces));
  } catch (const std::exception& error) {
    const std::string_view code = storage::startup_alert_code(error);
    log::error("startup_failed", {{"alert", code}}, failure_code(error));
    shell.show_startup_alert(code);
    return 0;
  }

  if (config.prepare) config.prepare(*app);
  const commands::CommandRegistry registry = commands::application_commands();
  CommandDispatcher dispatcher(registry, *app, background.executor());
  std::optional<InputPath> input;
  runtime::Task<void> account_restore;
  runtime::Task<void> update_check;
  RunHandlers handlers;
  handlers.ready = [&] {
    if (config.input_path) input.emplace(*app);
    // A task that is already valid is kept, so a repeated call starts neither of them twice.
    if (!account_restore.valid()) account_restore = start_account_restore(*app);
    if (!update_check.valid())
      update_check = runtime::spawn(app->executor, [&app] { return update_commands::startup_update_check(*app); });
    log::info("application_ready");
  };
  handlers.opened = [&app](const std::vector<std::string>& urls) {
    // Sign-in callbacks are the only URLs the application takes.
    log::info("urls_opened", {{"count", std::to_string(urls.size())}});
    sign_in_commands::opened_urls(*app, urls);
  };
  RunEventSteps steps;
  steps.cancel_wechat_login = [&app] { account_commands::cancel_sign_in(*app); };
  steps.close_payment = [&app] { account::close_payment(app->gateway); };
  steps.stop_file_worker = [&app] {
    if (app->file_tasks) app->file_tasks->stop();
  };
  steps.leave_guide = [&app](std::uint64_t guide_id) {
    if (app->dictation) app->dictation->leave_onboarding_input(guide_id);
  };
  handlers.exiting = [&] {
    run_exit_sequence(*app, steps);
    input.reset();
    log::info("application_exit");
  };
  handlers.close_requested = [&](std::string_view label) { return window_close_requested(*app, label, steps); };
  handlers.tray_item = [&](std::string_view item, std::function<void()> then) {
    if (item == "capture") tray_capture(*app, std::move(then));
    if (item == "insert-ai") tray_insert_ai(*app);
  };
  const int status = shell.run(dispatcher, handlers);
  // Already empty when the exiting handler ran; otherwise the native callbacks are detached here,
  // before the context they point to goes.
  input.reset();
  // Both tasks hold a reference to the context, so they must have ended before app.reset(). A task
  // that never started is not valid and is skipped; for the others, abort requests the end and the
  // join waits for it.
  for (runtime::Task<void>* task : {&account_restore, &update_check}) {
    if (!task->valid()) continue;
    task->abort();
    try {
      task->join_blocking();
    } catch (const std::exception&) {
      // aborted at the exit: nothing of it is needed any more
    }
  }
  // A clean end: the clipboard this program serves (the user's, after a paste) goes to the clipboard
  // manager, since X11 keeps none once its owner is gone.
  qv_hand_over_clipboard();
  app.reset();
  background.shutdown();
  return status;
}

}  // namespace quorvel
