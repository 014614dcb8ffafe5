/*
 * Exposes the local model to the command registry: a blocking status query, since that may hash
 * the package, and synchronous start and cancel commands that only set the background download
 * going or signal it.
 */
#include "src/local_asr/commands.hpp"

#include "base/failure.hpp"
#include "src/app_context.hpp"

namespace quorvel::local_asr {

namespace {

LocalAsr& local_asr_of(AppContext& app) {
  if (!app.local_asr) throw Failure("MODEL_STATUS_UNAVAILABLE");
  return *app.local_asr;
}

}  // namespace

void register_model_commands(commands::CommandRegistry& registry) {
  using commands::Call;
  registry.add_blocking("get_local_model_status", [](const Call& call) -> json::Ordered {
    try {
      return json::encode(local_asr_of(call.app()).status_request());
    } catch (const std::exception&) {
      throw Failure("MODEL_STATUS_UNAVAILABLE");
    }
  });
  registry.add_sync("download_model", [](const Call& call) -> json::Ordered {
    AppContext& app = call.app();
    LocalAsr& asr = local_asr_of(app);
    const bool started = app.session->run_if_can_start([&] {
      if (app.file_tasks->busy() || app.update_installing.load(std::memory_order_acquire)) return false;
      asr.start_download(app.executor);  // still under the session lock, readiness check included
      return true;
    });
    // True means only that the gate was passed: start_download also returns normally when the
    // package is ready or no table exists, and the outcome is then read through the status.
    if (!started) throw Failure("SESSION_BUSY");
    return nullptr;
  });
  registry.add_sync("cancel_model_download", [](const Call& call) -> json::Ordered {
    // Without a local recogniser, cancelling succeeds silently, unlike the other two commands.
    if (AppContext& app = call.app(); app.local_asr) app.local_asr->cancel_download();
    return nullptr;
  });
}

}  // namespace quorvel::local_asr
