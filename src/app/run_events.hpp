// The application's answers to the window shell's exit and window-close events.
// The exit: one ordered list of steps run for every exit the shell reports (the exit request and the
// exit), safe to run again: the dictation in progress is marked interrupted, the sign-in cancelled,
// the payment closed, the file worker stopped, the session ended as cancelled with its clean-up, and
// the capsule and the overlay go. Every wait is bounded (session::kExitWaitLimit per step), so no
// step waits long for work that needs the main thread. A failing step is logged and the next one runs.
// Closing "main" leaves an active input guide (announcing it), cancels the sign-in, closes the
// payment and only hides the window; closing "wechat-login" cancels the sign-in.
// Both run on the main thread, without the session-state mutex held.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "src/app/shell.hpp"

namespace quorvel {

struct AppContext;

// The steps that belong to other features, filled in by them; an empty one is skipped.
struct RunEventSteps {
  std::function<void()> cancel_wechat_login;  // a running sign-in cancelled, its window closed
  std::function<void()> close_payment;
  std::function<void()> stop_file_worker;  // bounded by the step itself
  std::function<void(std::uint64_t guide_id)> leave_guide;
};

// The event sent to the page when closing the main window ended an input guide.
inline constexpr std::string_view kGuideClosedEvent = "quorvel://onboarding-input-closed";

void run_exit_sequence(AppContext& app, const RunEventSteps& steps);

CloseAnswer window_close_requested(AppContext& app, std::string_view label, const RunEventSteps& steps);

}  // namespace quorvel
