// The onboarding guide's commands and its input: entering, choosing the practice mode and leaving
// (each moves the input epoch on and publishes it), the practice run's start, cancel, dismissal and
// completion, and the key events the input path hands over while a guide is active.
#include <system_error>
#include <thread>

#include "base/failure.hpp"
#include "base/log.hpp"
#include "src/session/session.hpp"
#include "src/shortcuts/published_input.hpp"
#include "src/storage/flags.hpp"

namespace quorvel::session {
namespace {

// Turns guide commands and key events into controller changes made under the session mutex,
// followed by an emitted Snapshot. Finishing or cancelling a recording comes afterwards with the
// mutex released, because finalize_recording takes it itself. The input epoch ties the halves
// together: a key event or a late failure carrying another epoch is not acted on. A held key
// travels from guide_fn_event through spawn_hold, which waits out the threshold on its own thread,
// into run_guide_start, and an exception there ends in guide_failure. Those threads capture the
// session, so settle_hold_threads has to join them before it goes.
constexpr std::string_view kGuideLogTarget = "quorvel_macos_lib::onboarding";

// What a guide event leaves to be done once the session mutex is let go.
enum class GuideStep { None, Start, Finish, Cancel, Hold };

}  // namespace

bool practice_permissions(const Snapshot& snapshot) {
  return snapshot.accessibility && snapshot.input_monitoring_effective &&
         snapshot.microphone == MicrophonePermission::Granted;
}

std::optional<std::string> DictationSession::missing_account() const { return service_->missing_account(); }

void DictationSession::publish_input_epoch(const SessionLock&) {
  shortcuts::publish_input_epoch(controller_.input_epoch);
}

GuideInput DictationSession::enter_onboarding_input() {
  if (const auto code = missing_account()) throw Failure(*code);
  // The local-data guard is taken before the session mutex, here and in complete_onboarding_test.
  // Reversing the order in one of them could leave two commands waiting for each other.
  const storage::LocalDataReadGuard local_data = storage::local_data_read(local_data_lock_, update_installing_);
  SessionLock lock(mutex_);
  // Both hooks are optional: an unset one counts as not busy. They are called with the session
  // mutex held, so an implementation must not wait for that mutex.
  if (file_task_busy_ && file_task_busy_()) throw Failure("SESSION_BUSY");
  if (shortcut_capture_pending_ && shortcut_capture_pending_()) throw Failure("SESSION_BUSY");
  if (update_installing_.load()) throw Failure("SESSION_BUSY");
  const GuideInput guide = controller_.enter_guide(lock);
  settle_armed_capture(lock);
  publish_input_epoch(lock);
  emit_locked(lock);
  return guide;
}

void DictationSession::set_onboarding_input_mode(std::uint64_t guide_id, const std::optional<std::string>& mode) {
  // Clearing the mode (no value) needs neither the account nor the permissions, so the practice
  // can be left even after one of them was withdrawn.
  if (mode) {
    if (const auto code = missing_account()) throw Failure(*code);
  }
  SessionLock lock(mutex_);
  if (mode && !practice_permissions(snapshot_)) throw Failure("ONBOARDING_PERMISSIONS_REQUIRED");
  controller_.set_guide_mode(lock, guide_id, mode);
  settle_armed_capture(lock);
  publish_input_epoch(lock);
  emit_locked(lock);
}

void DictationSession::leave_onboarding_input(std::uint64_t guide_id) {
  std::optional<std::uint64_t> running;
  {
    SessionLock lock(mutex_);
    running = controller_.leave_guide(lock, guide_id);
    settle_armed_capture(lock);
    publish_input_epoch(lock);
    emit_locked(lock);
  }
  if (running) cancel_recording_checked(*running, false);
}

std::uint64_t DictationSession::start_onboarding_test() {
  std::uint64_t epoch = 0;
  {
    SessionLock lock(mutex_);
    if (!snapshot_.onboarding_input) throw Failure("ONBOARDING_INPUT_STALE");
    epoch = controller_.input_epoch;
  }
  std::optional<std::uint64_t> reserved;
  StartArgs args;
  args.guide_epoch = epoch;
  // start_recording_for_session writes the reserved id through this pointer to a local, so it must
  // do so before it returns. An id still empty after a normal return means no session was taken,
  // which the caller sees as SESSION_BUSY.
  args.test_session_out = &reserved;
  start_recording_for_session(std::move(args));
  if (!reserved) throw Failure("SESSION_BUSY");
  return *reserved;
}

void DictationSession::cancel_onboarding_test(std::uint64_t session_id) {
  {
    SessionLock lock(mutex_);
    if (snapshot_.onboarding_test_session != session_id) return;
  }
  cancel_recording_checked(session_id, false);
}

void DictationSession::dismiss_onboarding_test(std::uint64_t session_id) {
  SessionLock lock(mutex_);
  if (snapshot_.onboarding_test_session != session_id) return;
  if (!controller_.can_start(lock)) throw Failure("SESSION_BUSY");
  controller_.dismiss_practice_result(lock, session_id);
  emit_locked(lock);
}

void DictationSession::complete_onboarding_test(std::uint64_t session_id) {
  if (const auto code = missing_account()) throw Failure(*code);
  const storage::LocalDataReadGuard local_data = storage::local_data_read(local_data_lock_, update_installing_);
  SessionLock lock(mutex_);
  if (!controller_.practice_result_available(lock, session_id)) throw Failure("ONBOARDING_RESULT_UNAVAILABLE");
  if (!controller_.can_start(lock)) throw Failure("SESSION_BUSY");
  // Saved before the result is dismissed: when the save throws, the result is still there and the
  // page can try again.
  try {
    storage::complete_onboarding(store_);
  } catch (const std::exception&) { throw Failure("ONBOARDING_STATE_SAVE_FAILED"); }
  controller_.dismiss_practice_result(lock, session_id);
  emit_locked(lock);
}

void DictationSession::guide_fn_event(std::uint32_t kind, std::uint64_t input_epoch,
                                      const shortcuts::OnboardingGuide& guide, std::uint64_t task,
                                      std::uint8_t stage_code) {
  GuideStep step = GuideStep::None;
  std::uint64_t target = 0;
  std::optional<FnArm> arm;
  {
    SessionLock lock(mutex_);
    Controller& c = controller_;
    const Instant now = clock_->now();
    const auto& active = snapshot_.onboarding_input;
    // Fresh means same epoch, same guide id and same mode, and the same task and stage unless the
    // event carries kNoOnboardingStage. An event sent at epoch 7 that arrives after a mode change
    // published 8 fails here and only causes the emit below.
    const bool fresh = input_epoch == c.input_epoch &&
                       (stage_code == shortcuts::kNoOnboardingStage ||
                        (task == snapshot_.task_version && stage_code == snapshot_.stage)) &&
                       active && active->guide_id == guide.id && guide.mode == guide_mode_code(active->mode);
    if (fresh) {
      const bool stoppable = c.recording(lock, c.session);
      const bool cancel_kind = kind == shortcuts::guide_kind::kEscape || kind == shortcuts::guide_kind::kSleepOrLock;
      if (cancel_kind) {
        // While arming, dropping the key input is enough: step stays None and settle_armed_capture
        // below deals with the capture opened for the arm.
        if (snapshot_.stage == kArming) {
          c.reset_fn_input(lock);
        } else if (stoppable && c.escape_fn(lock).first) {
          if (c.practice_current(lock)) step = GuideStep::Cancel;
        } else if (stoppable && c.practice_current(lock)) {
          step = GuideStep::Cancel;
        }
      } else if (guide.mode == shortcuts::kGuideModeFn) {
        if (kind == shortcuts::guide_kind::kFnReleased) {
          // release_fn must stay the left operand: it has to run on each release, also when no
          // practice session is current.
          if (c.release_fn(lock) && c.practice_current(lock)) step = GuideStep::Finish;
        } else if (kind == shortcuts::guide_kind::kFnPressed) {
          arm = c.arm_fn(lock, now);
          if (arm) {
            open_armed_capture(lock, *arm);
            step = GuideStep::Hold;
          }
        } else if (kind == shortcuts::guide_kind::kFnModifier) {
          c.other_fn_key(lock);
        }
      } else if (guide.mode == shortcuts::kGuideModeDictation && kind == shortcuts::guide_kind::kToggle) {
        if (c.practice_current(lock) && stoppable) step = GuideStep::Finish;
        else if (c.can_start(lock)) step = GuideStep::Start;
      }
      // Read under the same lock as the decision. finalize_recording compares it with the current
      // session, so a session begun in between is not stopped by this event.
      target = c.session;
      settle_armed_capture(lock);
    }
    emit_locked(lock);
  }
  switch (step) {
    case GuideStep::None: return;
    case GuideStep::Start:
    case GuideStep::Hold: {
      StartArgs args;
      args.guide_epoch = input_epoch;
      if (step == GuideStep::Start) {
        run_guide_start(std::move(args), guide.id);
        return;
      }
      args.arm = arm;
      spawn_hold(std::move(args), guide.id);
      return;
    }
    case GuideStep::Finish: try { finalize_recording(std::optional<std::uint64_t>(target), std::nullopt);
      } catch (const std::exception& error) { guide_failure(input_epoch, guide.id, failure_code(error)); }
      return;
    case GuideStep::Cancel: cancel_recording_checked(target, false); return;
  }
}

void DictationSession::run_guide_start(StartArgs args, std::uint64_t guide_id) {
  const std::uint64_t epoch = *args.guide_epoch;
  try {
    start_recording_for_session(std::move(args));
  } catch (const std::exception& error) { guide_failure(epoch, guide_id, failure_code(error)); }
}

void DictationSession::spawn_hold(StartArgs args, std::uint64_t guide_id) {
  MutexLock lock(hold_mutex_);
  // Finished threads are collected on the next hold. done is the last thing a thread stores, so
  // this join waits at most for its exit.
  hold_threads_.remove_if([](HoldThread& hold) {
    if (!hold.done->load()) return false;
    hold.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([this, done, args = std::move(args), guide_id]() mutable {
      // sleep_until resumes after interruptions until the full time has passed
      std::this_thread::sleep_until(std::chrono::steady_clock::now() + kHoldThreshold);
      run_guide_start(std::move(args), guide_id);
      done->store(true);
    });
    hold_threads_.push_back(HoldThread{std::move(done), std::move(thread)});
  } catch (const std::system_error& error) {
    // no thread: the arm stays until the release drops it
    log::warn("guide_hold_thread_failure", {{"target", kGuideLogTarget}}, failure_code(error));
  }
}

void DictationSession::settle_hold_threads() {
  std::list<HoldThread> threads;
  {
    MutexLock lock(hold_mutex_);
    threads.swap(hold_threads_);
  }
  // Joined without hold_mutex_, so a spawn_hold meanwhile is not blocked for the rest of a hold.
  // The caller must not hold the session mutex, which guide_failure takes on these threads.
  for (auto& hold : threads) hold.thread.join();
}

void DictationSession::guide_failure(std::uint64_t input_epoch, std::uint64_t guide_id, const std::string& code) {
  SessionLock lock(mutex_);
  // A failure from an older epoch belongs to input the guide has left behind, so it is not
  // reported.
  if (input_epoch != controller_.input_epoch) return;
  if (snapshot_.stage == kArming) {
    controller_.reset_fn_input(lock);
    settle_armed_capture(lock);
    emit_locked(lock);
  }
  json::Ordered payload = json::Ordered::object();
  payload["code"] = code;
  payload["guideId"] = guide_id;
  try {
    emit_(kGuideErrorEvent, payload);
  } catch (const std::exception& error) {
    log::warn("guide_error_emit_failure", {{"target", kGuideLogTarget}}, failure_code(error));
  }
}

}  // namespace quorvel::session
