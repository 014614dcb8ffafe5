/*
 * Turns native key events and shortcuts into session calls. An event goes to the onboarding guide
 * while one is active; otherwise a press arms a recording that starts after the hold, and a hotkey
 * starts or finishes one directly. Shortcut actions and Escape are decided in the callback but
 * carried out as counted background jobs, which settle() waits for. Session functions ending in
 * _locked run under the session mutex, while recordings are started, finished and cancelled after
 * it is released.
 */
#include "src/shortcuts/input_router.hpp"

#include <algorithm>
#include <utility>

#include "base/failure.hpp"
#include "native/qv.h"
#include "src/shortcuts/published_input.hpp"

namespace quorvel::shortcuts {
namespace {

Mutex router_mutex;
std::shared_ptr<InputRouter> router_slot QV_GUARDED_BY(router_mutex);

// Knows ASCII white space only: an empty text is blank, but a full-width space counts as text.
bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// Moves the target out of the optional, so call it once per event; without a target it captures
// one now.
insertion::OwnedTarget take_or_freeze(std::optional<insertion::OwnedTarget>& target) {
  if (target) return std::move(*target);
  return freeze_recording_target();
}

}  // namespace

void install_input_router(std::shared_ptr<InputRouter> router) {
  // Declared before the lock so that it is destroyed after the unlock: dropping the last reference
  // to the old router runs settle(), which can wait long and would hold up input_router() callers.
  std::shared_ptr<InputRouter> previous;
  MutexLock lock(router_mutex);
  previous = std::exchange(router_slot, std::move(router));
}

std::shared_ptr<InputRouter> input_router() {
  MutexLock lock(router_mutex);
  // The caller gets its own reference, so a router replaced meanwhile lives until the call using
  // it is over.
  return router_slot;
}

insertion::OwnedTarget freeze_recording_target() { return insertion::capture_recording_target(); }

std::string text_action_instruction(shortcuts::ShortcutTarget target, std::string_view translation_target) {
  switch (target) {
    case shortcuts::ShortcutTarget::Polish: return "润色选中文字，保留事实与原意，使表达自然清晰。";
    case shortcuts::ShortcutTarget::Rewrite: return "重写选中文字，保留事实与原意。";
    case shortcuts::ShortcutTarget::Translate:
      if (translation_target == "chinese") return "将选中文字翻译为简体中文。";
      if (translation_target == "english") return "将选中文字翻译为英语。";
      // Reached for "autoOpposite" as well as for values that are not known here.
      return "将选中文字在中文与英语之间互译；中文翻译成英语，英语翻译成简体中文。";
    default: return {};
  }
}

// The timers are built from routes_, as the parameter has been moved from; routes_ must therefore
// be declared before holds_.
InputRouter::InputRouter(InputRoutes routes, RouterDurations durations)
    : routes_(std::move(routes)), holds_(routes_.executor, routes_.clock, durations.hold) {}

InputRouter::~InputRouter() { settle(); }

// Jobs and hold timers both capture this, so they must be finished before the members go away. The
// wait for jobs has no time limit, unlike the one for the timers.
void InputRouter::settle() {
  {
    MutexLock lock(work_mutex_);
    work_done_.wait(work_mutex_, [&]() QV_REQUIRES(work_mutex_) { return blocking_in_flight_ == 0; });
  }
  holds_.settle();
}

void InputRouter::blocking(std::function<void()> job) {
  {
    MutexLock lock(work_mutex_);
    // Counted before the hand-over, so settle() cannot see zero while a job is still waiting to
    // start.
    ++blocking_in_flight_;
  }
  routes_.run_blocking([this, job = std::move(job)] {
    try {
      // A failure must not skip the countdown below, or settle() would wait forever.
      job();
    } catch (const std::exception&) {
      // the session records its own failures; nothing else reaches this point
    }
    MutexLock lock(work_mutex_);
    --blocking_in_flight_;
    // Notifying with the mutex held keeps settle() from returning, and the condition from being
    // destroyed, during this call.
    work_done_.notify_all();
  });
}

// ---- input events ------------------------------------------------------------------------------------

void InputRouter::fn_event(std::uint32_t kind, std::optional<insertion::OwnedTarget> target, std::uint64_t input_epoch,
                           std::uint64_t task, std::uint8_t stage_code) {
  {
    MutexLock lock(routes_.shortcut_mutex);
    // While a shortcut capture is registered, all these events are dropped, releases included.
    if (routes_.shortcuts.capture_registered()) return;
  }
  SessionCore& session = routes_.session;
  std::optional<OnboardingGuide> guide;
  {
    MutexLock lock(session.mutex());
    // An event from another input epoch is stale and is dropped.
    if (session.input_epoch_locked() != input_epoch) return;
    guide = session.onboarding_guide_locked();
  }
  if (guide) {
    // Only the two kinds that can begin a recording carry the stage to the guide; the others pass
    // the "no stage" code.
    const bool may_start = kind == QV_INPUT_FN_PRESSED || kind == QV_INPUT_FALLBACK_HOTKEY;
    session.guide_fn_event(kind, input_epoch, *guide, task, may_start ? stage_code : kNoOnboardingStage);
    return;
  }
  switch (kind) {
    case QV_INPUT_FN_RELEASED: {
      std::optional<std::uint64_t> finalize;
      {
        MutexLock lock(session.mutex());
        // The release is recorded under the mutex and the recording finished after it; an empty
        // answer means there is nothing to finish.
        finalize = session.release_fn_locked();
        session.emit_locked();
      }
      if (finalize) session.finalize_recording(*finalize);
      return;
    }
    case QV_INPUT_FN_PRESSED: press(std::move(target), input_epoch); return;
    case QV_INPUT_FALLBACK_HOTKEY: toggle(std::move(target), input_epoch); return;
    case QV_INPUT_FN_MODIFIER: {
      MutexLock lock(session.mutex());
      session.other_fn_key_locked();
      session.emit_locked();
      return;
    }
    case QV_INPUT_SLEEP_OR_LOCK: session.cancel_recording(std::nullopt, false); return;
    case QV_INPUT_MICROPHONE_ANSWERED: session.refreshed_snapshot(); return;
    default: return;  // not a kind of this interface: its handles are released with it
  }
}

void InputRouter::press(std::optional<insertion::OwnedTarget> target, std::uint64_t input_epoch) {
  SessionCore& session = routes_.session;
  {
    MutexLock lock(session.mutex());
    if (session.restore_pending_notice_locked()) return;
  }
  // Taken before the session mutex and, being declared first, released after it. Keep that order.
  std::optional<storage::LocalDataReadGuard> local_data;
  try {
    local_data.emplace(storage::local_data_read(routes_.local_data_lock, routes_.update_installing));
  } catch (const Failure&) {
    return;  // local data is being cleared or an update installs: the press does not arm
  }
  MutexLock lock(session.mutex());
  // The update flag is read again because an update may have begun while the session mutex was
  // awaited. An unset file_task_busy counts as not busy.
  if ((routes_.file_task_busy && routes_.file_task_busy()) || routes_.update_installing.load()) return;
  const std::optional<ArmToken> token = session.arm_fn_locked(routes_.clock->now());
  if (!token) return;
  // The target is fixed at the press, since the focus may have moved by the time the hold ends.
  insertion::OwnedTarget frozen = take_or_freeze(target);
  session.emit_locked();
  start_hold(*token, std::move(frozen), input_epoch);
}

// An early release does not stop the timer. The token travels with the start so that the session
// can refuse one whose press has ended.
void InputRouter::start_hold(ArmToken token, insertion::OwnedTarget target, std::uint64_t input_epoch) {
  holds_.after_hold([this, token, target = std::move(target), input_epoch]() mutable {
    try {
      routes_.session.start_recording(StartRequest{token, StartMode::Dictation, std::move(target), input_epoch});
    } catch (const std::exception&) {
      // the session has recorded its failure
    }
  });
}

// One key both starts and stops: a finishable recording is finished, otherwise a new one starts at
// once, with no arm token because there was no hold.
void InputRouter::toggle(std::optional<insertion::OwnedTarget> target, std::uint64_t input_epoch) {
  SessionCore& session = routes_.session;
  std::optional<RunningRecording> running;
  {
    MutexLock lock(session.mutex());
    if (session.restore_pending_notice_locked()) return;
    running = session.finishable_recording_locked();
  }
  if (running) {
    session.finalize_recording(running->session_id);
    return;
  }
  try {
    session.start_recording(StartRequest{std::nullopt, StartMode::Dictation, take_or_freeze(target), input_epoch});
  } catch (const std::exception&) {
    // the session has recorded its failure
  }
}

bool InputRouter::recording_escape() {
  // Decided from the published values without taking the session mutex, so a busy session does not
  // delay the answer. True means that a job was queued, not that something was cancelled.
  const std::uint32_t flags = published_input_kind();
  if (flags & kOnboardingInputFlag) {
    // The guide decides: an arm is dropped, its practice recording cancelled.
    const std::uint8_t stage = onboarding_stage_code(flags);
    if (stage != kArmingStage && stage != kRecordingStage) return false;
    const std::uint64_t input_epoch = published_input_epoch();
    const std::uint64_t task = published_task();
    blocking([this, input_epoch, task] {
      std::optional<OnboardingGuide> guide;
      {
        MutexLock lock(routes_.session.mutex());
        // The epoch may have moved on while the job was queued.
        if (routes_.session.input_epoch_locked() != input_epoch) return;
        guide = routes_.session.onboarding_guide_locked();
      }
      if (guide) routes_.session.guide_fn_event(guide_kind::kEscape, input_epoch, *guide, task, kNoOnboardingStage);
    });
    return true;
  }
  const std::uint64_t task = published_recording_task();
  // Zero stands for no recording, and Escape is then not claimed.
  if (task == 0) return false;
  blocking([this, task] { routes_.session.cancel_recording(task, true); });
  return true;
}

std::uint32_t InputRouter::check_input_monitoring(bool allow_start) {
  // Does not wait for the session: if its mutex is taken, the check runs without permission to
  // start the tap. Otherwise the mutex stays held through the native call, so the session cannot
  // change between the answer and the start.
  if (!routes_.session.mutex().try_lock()) return qv_check_input_monitoring_on_main(false);
  MutexLock lock(routes_.session.mutex(), std::adopt_lock);
  const bool allowed = allow_start && routes_.session.can_start_locked();
  return qv_check_input_monitoring_on_main(allowed);
}

// ---- shortcuts --------------------------------------------------------------------------------------

bool InputRouter::shortcut_event(std::uint16_t key_code, bool pressed, std::uint16_t modifiers, bool repeat) {
  // Read before the engine runs, so that an action belongs to the epoch of its key event.
  const std::uint64_t input_epoch = published_input_epoch();
  shortcuts::KeyEventOutcome outcome;
  {
    MutexLock lock(routes_.shortcut_mutex);
    outcome = routes_.shortcuts.event(key_code, pressed, modifiers, repeat);
  }
  // Called after the shortcut mutex is released, so the callback may take it itself.
  if (outcome.capture_changed && routes_.capture_changed) routes_.capture_changed(*outcome.capture_changed);
  if (outcome.action) run_action(*outcome.action, input_epoch);
  return outcome.swallow;
}

void InputRouter::run_action(shortcuts::ShortcutTarget target, std::uint64_t input_epoch) {
  // Flags and task are read now and copied into the job, as they may change before it runs.
  const std::uint32_t flags = published_input_kind();
  const std::uint64_t task = published_task();
  SessionCore& session = routes_.session;
  if (flags & kOnboardingInputFlag) {
    // Under the guide only the dictation shortcut has an effect.
    if (target != shortcuts::ShortcutTarget::Dictation) return;
    blocking([this, input_epoch, task, flags] {
      std::optional<OnboardingGuide> guide;
      {
        MutexLock lock(routes_.session.mutex());
        guide = routes_.session.onboarding_guide_locked();
      }
      if (guide)
        routes_.session.guide_fn_event(QV_INPUT_FALLBACK_HOTKEY, input_epoch, *guide, task,
                                       onboarding_stage_code(flags));
    });
    return;
  }
  const bool seeds =
      target == shortcuts::ShortcutTarget::Dictation || target == shortcuts::ShortcutTarget::VoiceAssistant;
  std::int32_t seed_pid = 0;
  std::uint64_t seed_epoch = 0;
  // Only the process id and interaction epoch are noted at the key event; the job captures the
  // full target from them. Text actions take no seed and leave the target empty.
  if (seeds) (void)qv_capture_target_seed(&seed_pid, &seed_epoch);
  blocking([this, &session, target, seeds, seed_pid, seed_epoch, input_epoch, task] {
    insertion::OwnedTarget frozen;
    if (seeds) {
      qv_frozen_target captured{};
      (void)qv_capture_seed_target(seed_pid, seed_epoch, &captured);
      frozen = insertion::OwnedTarget::adopt(captured);
    }
    {
      MutexLock lock(session.mutex());
      if (session.input_epoch_locked() != input_epoch) return;
    }
    switch (target) {
      case shortcuts::ShortcutTarget::Dictation:
        // Goes back through fn_event, which repeats the capture, epoch and guide checks before
        // toggling.
        fn_event(QV_INPUT_FALLBACK_HOTKEY, std::move(frozen), input_epoch, task, kNoOnboardingStage);
        return;
      case shortcuts::ShortcutTarget::VoiceAssistant: {
        std::optional<RunningRecording> running;
        {
          MutexLock lock(session.mutex());
          running = session.finishable_recording_locked();
        }
        // Only an assistant recording is finished here; with a plain dictation running, the start
        // request still goes to the session.
        if (running && running->voice_assistant) {
          session.finalize_recording(running->session_id);
          return;
        }
        session.start_recording(StartRequest{std::nullopt, StartMode::VoiceAssistant, std::move(frozen), input_epoch});
        return;
      }
      default: run_text_action(target); return;
    }
  });
}

void InputRouter::run_text_action(shortcuts::ShortcutTarget target) {
  SessionCore& session = routes_.session;
  try {
    const TextSession text = session.begin_text_capture();
    if (blank(text.text)) {
      // The text session is cancelled before the throw, so it does not stay open; the handler
      // below then records the error like any other failure.
      session.cancel_text_session(text.session_id);
      throw Failure(std::string(kTextTargetMissing));
    }
    session.process_text(text, text_action_instruction(target, session.translation_target()));
  } catch (const std::exception& error) {
    MutexLock lock(session.mutex());
    session.set_error_locked(failure_code(error));
    session.emit_locked();
  }
}

}  // namespace quorvel::shortcuts
