/*
 * Exposes the on-device model's status, download and cancel to the page, tying the start of a
 * download to the session's state.
 */
#include "src/app/commands/local_model_commands.hpp"

#include "base/failure.hpp"
#include "src/app/app_context.hpp"

namespace quorvel::local_asr {

void register_model_commands(commands::CommandRegistry& registry) {
  using commands::Call;
  registry.add_blocking("get_local_model_status", [](const Call& call) -> json::Ordered {
    // Every standard exception, a coded one included, becomes the same status code.
    try {
      return json::encode(call.app().local_asr->status_request());
    } catch (const std::exception&) { throw Failure("MODEL_STATUS_UNAVAILABLE"); }
  });
  registry.add_sync("download_model", [](const Call& call) -> json::Ordered {
    AppContext& app = call.app();
    const LocalAsr& asr = *app.local_asr;
    // The checks and the start share one callback under the session lock, so no session can begin
    // between them. A refusal by the session, busy file tasks or an update being installed all
    // answer "SESSION_BUSY".
    const bool started = app.session->run_if_can_start([&] {
      if (app.file_tasks->busy() || app.update_installing.load(std::memory_order_acquire)) return false;
      asr.start_download(app.executor);  // still under the session lock, readiness check included
      return true;
    });
    if (!started) throw Failure("SESSION_BUSY");
    return nullptr;
  });
  registry.add_sync("cancel_model_download", [](const Call& call) -> json::Ordered {
    call.app().local_asr->cancel_download();
    return nullptr;
  });
}

}  // namespace quorvel::local_asr
