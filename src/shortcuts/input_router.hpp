// The core's end of the native input path: routes each input event (hold key pressed, released or
// used as a modifier, the toggle, sleep or lock, the microphone answer) to the onboarding guide or the
// session, starts a recording after the hold, cancels one on Escape, decides whether the key tap may
// start, and runs the shortcut engine with the actions of completed chords. Lock order: the shortcut
// mutex alone first, then the local-data lock (shared), then the session mutex, which is released
// before the session's start, finalize, cancel, refresh and guide steps. The Escape, shortcut and
// tap-start entries run inside the key tap and never wait for a lock other than the shortcut mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "base/json.hpp"
#include "base/mutex.hpp"
#include "src/runtime/clock.hpp"
#include "src/shortcuts/hold.hpp"
#include "src/shortcuts/manager.hpp"
#include "src/shortcuts/session_core.hpp"
#include "src/storage/local_data_lock.hpp"

namespace quorvel::shortcuts {

inline constexpr std::string_view kCaptureChangedEvent = "quorvel://shortcut-capture-changed";
inline constexpr std::string_view kTextTargetMissing = "AI_EDIT_TARGET_MISSING";

struct RouterDurations {
  std::chrono::milliseconds hold{kHold};
};

// Everything the router reaches outside the session.
struct InputRoutes {
  Mutex& shortcut_mutex;
  shortcuts::ShortcutManager& shortcuts QV_GUARDED_BY(shortcut_mutex);
  SessionCore& session;
  storage::LocalDataLock& local_data_lock;
  const std::atomic<bool>& update_installing;
  std::function<bool()> file_task_busy;
  // Runs a job on the runtime's blocking pool.
  std::function<void(std::function<void()>)> run_blocking;
  // Emits "quorvel://shortcut-capture-changed" with this payload.
  std::function<void(const json::Ordered&)> capture_changed;
  // The runtime the holds wait on, and the clock they and the press times read.
  boost::asio::any_io_executor executor;
  std::shared_ptr<const runtime::Clock> clock;
};

class InputRouter {
 public:
  explicit InputRouter(InputRoutes routes, RouterDurations durations = {});
  InputRouter(const InputRouter&) = delete;
  InputRouter& operator=(const InputRouter&) = delete;
  // Waits for the holds and the router's blocking work.
  ~InputRouter();

  // Routes one input event; `target` is nothing when the producer froze none.
  void fn_event(std::uint32_t kind, std::optional<insertion::OwnedTarget> target, std::uint64_t input_epoch,
                std::uint64_t task, std::uint8_t stage_code);
  bool recording_escape();
  std::uint32_t check_input_monitoring(bool allow_start);
  bool shortcut_event(std::uint16_t key_code, bool pressed, std::uint16_t modifiers, bool repeat);

  // Waits until the blocking work and the holds started so far have ended.
  void settle();

 private:
  void press(std::optional<insertion::OwnedTarget> target, std::uint64_t input_epoch);
  void toggle(std::optional<insertion::OwnedTarget> target, std::uint64_t input_epoch);
  void run_action(shortcuts::ShortcutTarget target, std::uint64_t input_epoch);
  void run_text_action(shortcuts::ShortcutTarget target);
  void blocking(std::function<void()> job);
  void start_hold(ArmToken token, insertion::OwnedTarget target, std::uint64_t input_epoch);

  InputRoutes routes_;

  Mutex work_mutex_;
  ConditionVariable work_done_;
  std::size_t blocking_in_flight_ QV_GUARDED_BY(work_mutex_) = 0;
  // Last, so that a hold still waiting ends before the rest of the router goes.
  HoldTimers holds_;
};

// The router that the native callbacks reach (the application handle); null until the start-up
// installs one. Installing null uninstalls it.
void install_input_router(std::shared_ptr<InputRouter> router);
std::shared_ptr<InputRouter> input_router();

// The one-step capture of the frontmost target, for events that came without one.
insertion::OwnedTarget freeze_recording_target();

// The instruction a text action passes with the selection.
std::string text_action_instruction(shortcuts::ShortcutTarget target, std::string_view translation_target);

}  // namespace quorvel::shortcuts
