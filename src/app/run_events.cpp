/*
 * Carries out the exit and window-close work as named steps, passed through one wrapper that logs
 * a std::exception and carries on. The exit interrupts the dictation before it stops the sign-in,
 * payment and file work, and ends the session only after them. A close request picks its steps by
 * window label and answers whether the window closes or hides.
 */
#include "src/app/run_events.hpp"

#include <string_view>

#include "base/failure.hpp"
#include "base/log.hpp"
#include "native/qv.h"
#include "src/app/app_context.hpp"
#include "src/runtime/clock.hpp"
#include "src/session/session.hpp"

namespace quorvel {
namespace {

void run_step(std::string_view name, const std::function<void()>& step) {
  if (!step) return;
  try {
    step();
  } catch (const std::exception& error) {
    log::warn("exit_step_failed", {{"step", std::string(name)}}, failure_code(error));
  }
}

}  // namespace

void run_exit_sequence(AppContext& app, const RunEventSteps& steps) {
  const runtime::Clock& clock = runtime::Clock::system();
  const auto started = clock.now();
  // Holds its own reference, so the session outlives both dictation steps even if the context
  // drops it between them.
  const std::shared_ptr<session::DictationSession> dictation = app.dictation;
  if (dictation) run_step("interrupt_history", [&] { dictation->interrupt_for_exit(session::kExitWaitLimit); });
  run_step("cancel_wechat_login", steps.cancel_wechat_login);
  run_step("close_payment", steps.close_payment);
  run_step("stop_file_worker", steps.stop_file_worker);
  if (dictation) run_step("end_session", [&] { dictation->end_for_exit(session::kExitWaitLimit); });
  run_step("hide_presentation", [] {
    qv_capsule_hide();
    qv_overlay_shutdown();
  });
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started);
  log::info("exit_sequence_finished", {{"ms", std::to_string(took.count())}});
}

CloseAnswer window_close_requested(AppContext& app, std::string_view label, const RunEventSteps& steps) {
  if (label == "wechat-login") {
    run_step("cancel_wechat_login", steps.cancel_wechat_login);
    return CloseAnswer::Close;
  }
  if (label != "main") return CloseAnswer::Close;
  // The id is copied out under the mutex so that the lock is released before leave_guide and the
  // event run.
  std::optional<std::uint64_t> guide;
  {
    MutexLock lock(app.session_state.mutex);
    if (const auto& input = app.session_state.snapshot.onboarding_input) guide = input->guide_id;
  }
  if (guide) {
    if (steps.leave_guide) run_step("leave_guide", [&] { steps.leave_guide(*guide); });
    // Sent even when leave_guide is empty or threw, since run_step has already absorbed that
    // failure.
    run_step("guide_closed_event", [&] { app.events->emit(kGuideClosedEvent, nullptr); });
  }
  run_step("cancel_wechat_login", steps.cancel_wechat_login);
  run_step("close_payment", steps.close_payment);
  return CloseAnswer::Hide;
}

}  // namespace quorvel
