/*
 * Decides which step a dictation or text session may take next and holds what that session owns. A
 * recording goes from arm_fn through reserve_start to install_capture; text work goes from
 * begin_text through accept_text_result to succeed. Both finish in end(), which moves the owned
 * resources into a Cleanup, and no new start is possible until cleanup_finished has been called
 * for it. The session number rises at each start and each end, so late work that still carries an
 * old number fails the current() checks. Callers prove with a SessionLock that they hold the
 * session mutex.
 */
#include "src/session/controller.hpp"

#include <cassert>

#include "base/failure.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "src/runtime/blocking_pool.hpp"
#include "src/shortcuts/hold.hpp"

namespace quorvel::session {

// `session` becomes the notice's id: retain_result passes the result's version, while a restore
// passes a fresh session number. Fields not set here keep CapsuleNotice's defaults.
CapsuleNotice recovery_notice(std::string body, std::uint64_t session, bool english, bool visible) {
  CapsuleNotice notice;
  notice.body = std::move(body);
  notice.id = session;
  notice.revision = 1;
  notice.english = english;
  notice.visible = visible;
  return notice;
}

// The keys follow the field names except primaryEnabled; whatever reads the picture depends on
// them.
json::Ordered to_json(const CapsuleNotice& notice) {
  json::Ordered out = json::Ordered::object();
  out["id"] = notice.id;
  out["revision"] = notice.revision;
  out["family"] = notice.family;
  out["body"] = notice.body;
  out["english"] = notice.english;
  out["replace"] = notice.replace;
  out["primaryEnabled"] = notice.primary_enabled;
  out["error"] = notice.error;
  out["busy"] = notice.busy;
  out["visible"] = notice.visible;
  return out;
}

// Keeps a reference to the snapshot, which must outlive the controller. hide_capsule may be empty.
Controller::Controller(Snapshot& snapshot, std::function<void()> hide_capsule)
    : snapshot_(snapshot), hide_capsule_(std::move(hide_capsule)) {}

// True when no start, stop or clean-up is under way and no resource is held. The stage isn't
// looked at: text work without a captured target can be idle here while it is still processing,
// which is why can_start checks the stage too.
bool Controller::idle(const SessionLock&) const {
  return !starting && !stopping && cleanup_pending == 0 && !recorder && !stream && !cancellation &&
         !(target && target->captured()) && tasks.empty();
}

bool Controller::can_start(const SessionLock& lock) const {
  const std::uint8_t stage = snapshot_.stage;
  return idle(lock) && (stage == kIdle || stage == kCompleted || stage == kError);
}

// Notes a press of fn without starting anything; reserve_start later turns it into a session if it
// was held long enough. With arm_token at 4 the arm gets token 5, and a release raises arm_token
// to 6, so the arm no longer fits. Refused while an earlier press is still down.
std::optional<FnArm> Controller::arm_fn(const SessionLock& lock, Instant now) {
  if (!can_start(lock) || pressed_at) return std::nullopt;
  const FnArm made{input_epoch, session, arm_token + 1};
  arm = made;
  arm_token = made.token;
  pressed_at = now;
  hold_committed = false;
  snapshot_.stage = kArming;
  snapshot_.error_code.reset();
  return made;
}

// Does not compare the token with arm_token. release_fn and other_fn_key raise arm_token before
// they ask, and need a yes here to put the stage back; reserve_start makes the token check itself.
bool Controller::arm_current(const SessionLock& lock, const FnArm& candidate) const {
  return arm && *arm == candidate && candidate.input_epoch == input_epoch && candidate.session == session &&
         snapshot_.stage == kArming && idle(lock);
}

// Leaves `arm` in place, since the callers still need it to decide whether the stage returns to
// idle.
void Controller::drop_arm_and_advance() {
  pressed_at.reset();
  ++arm_token;
}

// True only when this release should end the recording that the same press began. A release before
// the hold was committed merely withdraws the arm.
bool Controller::release_fn(const SessionLock& lock) {
  if (!pressed_at) return false;
  drop_arm_and_advance();
  const bool committed = std::exchange(hold_committed, false);
  // Before install_capture has run there is no recorder, so a release that early returns false.
  if (committed)
    return hold_session == session && snapshot_.stage == kRecording && recorder && !stopping && cleanup_pending == 0;
  if (arm && arm_current(lock, *arm)) {
    arm.reset();
    snapshot_.stage = kIdle;
  }
  return false;
}

// Another key while fn is down means that fn isn't being held to dictate, so the arm is withdrawn.
// Once the hold is committed the key has no effect.
void Controller::other_fn_key(const SessionLock& lock) {
  if (hold_committed || !pressed_at) return;
  drop_arm_and_advance();
  if (arm && arm_current(lock, *arm)) {
    arm.reset();
    snapshot_.stage = kIdle;
  }
}

// The flag says whether a held recording was interrupted, the number which session is current.
// Clearing pressed_at here makes the later release of fn return false, so it can't act on the
// recording a second time.
std::pair<bool, std::uint64_t> Controller::escape_fn(const SessionLock&) {
  if (hold_session == session && snapshot_.stage == kRecording && recorder && !stopping && cleanup_pending == 0 &&
      hold_committed) {
    pressed_at.reset();
    hold_committed = false;
    ++arm_token;
    return {true, session};
  }
  return {false, session};
}

// Withdraws a pending arm only while nothing is running; during a session it changes nothing.
// reset_fn_input makes no such check.
void Controller::disarm(const SessionLock& lock) {
  const bool resting = snapshot_.stage == kIdle || snapshot_.stage == kCompleted || snapshot_.stage == kError;
  if (!(idle(lock) && (resting || snapshot_.stage == kArming))) return;
  arm.reset();
  pressed_at.reset();
  ++arm_token;
  hold_session.reset();
  if (snapshot_.stage == kArming) snapshot_.stage = kIdle;
}

// Claims the next session number, or returns nothing and leaves the state unchanged. With an arm,
// the press must still be down and held for at least kHold; without one, the start takes
// precedence over a pending press.
std::optional<std::uint64_t> Controller::reserve_start(const SessionLock& lock, const std::optional<FnArm>& with_arm,
                                                       Instant now) {
  if (with_arm) {
    // The token comparison catches an arm whose key has been released since, which arm_current
    // alone would accept.
    if (!arm_current(lock, *with_arm) || starting || !pressed_at || arm_token != with_arm->token || hold_committed)
      return std::nullopt;
    const auto held = now - *pressed_at;  // a clock that went backwards counts as no time
    if (held < shortcuts::kHold) return std::nullopt;
    hold_committed = true;
  } else {
    // A pending arm has moved the stage to kArming, so can_start refuses; the second test lets
    // another kind of start through all the same.
    if (!can_start(lock) && !(arm && arm_current(lock, *arm))) return std::nullopt;
    pressed_at.reset();
    hold_committed = false;
    ++arm_token;
  }
  arm.reset();
  ++session;
  snapshot_.task_version = session;
  snapshot_.onboarding_test_session.reset();
  snapshot_.result_needs_attention = false;
  snapshot_.final_text.reset();
  // 0 stands for no current result. `retained` and last_result_version aren't touched, so the
  // earlier result can still be reached during the new session.
  snapshot_.result_version = 0;
  snapshot_.delivery_evidence = DeliveryEvidence::NotAttempted;
  capsule.reset();
  if (hide_capsule_) hide_capsule_();
  asr_fallback.reset();
  processing_result.reset();
  hold_session = with_arm ? std::optional<std::uint64_t>(session) : std::nullopt;
  // Blocks a second start through idle() until install_capture, begin_text or end() clears it.
  starting = true;
  result_target.reset();
  return session;
}

// Adds the guide's rules to reserve_start. A caller with an epoch must match input_epoch, and a
// guide without a mode refuses it; a caller without an epoch is refused while a guide is active.
std::optional<std::uint64_t> Controller::reserve_input_start(const SessionLock& lock,
                                                             const std::optional<FnArm>& with_arm,
                                                             std::optional<std::uint64_t> guide_epoch, Instant now) {
  const auto& guide = snapshot_.onboarding_input;
  if (guide_epoch) {
    if ((guide && !guide->mode) || *guide_epoch != input_epoch) throw Failure("ONBOARDING_INPUT_STALE");
  } else if (guide) {
    throw Failure("ONBOARDING_INPUT_STALE");
  }
  const auto reserved = reserve_start(lock, with_arm, now);
  // Set after the reservation, because reserve_start clears this field.
  if (reserved && guide) snapshot_.onboarding_test_session = *reserved;
  return reserved;
}

GuideInput Controller::enter_guide(const SessionLock& lock) {
  // An assistant notice blocks the guide only while its id is the current session. Ending that
  // session raises the number, so a notice left over from it no longer counts, unless it is busy.
  const bool notice_active =
      capsule && (capsule->busy != 0 || (capsule->visible && capsule->family == 1 && capsule->id == session));
  if (snapshot_.onboarding_input || !can_start(lock) || notice_active) throw Failure("SESSION_BUSY");
  reset_fn_input(lock);
  // The new epoch doubles as the guide's id and invalidates arms made before the guide opened.
  ++input_epoch;
  snapshot_.onboarding_input = GuideInput{input_epoch, std::nullopt};
  return *snapshot_.onboarding_input;
}

// Forgets the press and the arm whatever the session is doing. The raised token stops a hold check
// that still carries the old arm.
void Controller::reset_fn_input(const SessionLock&) {
  if (std::exchange(arm, std::nullopt) && snapshot_.stage == kArming) snapshot_.stage = kIdle;
  pressed_at.reset();
  hold_committed = false;
  ++arm_token;
  hold_session.reset();
}

// A new mode raises the epoch but keeps guide_id. A guide entered at epoch 5 has id 5; after its
// first mode the epoch is 6, and a start that still names 5 is refused. Setting the same mode
// again returns early, so it keeps the epoch and works even during a session.
void Controller::set_guide_mode(const SessionLock& lock, std::uint64_t guide_id,
                                const std::optional<std::string>& mode) {
  auto& guide = snapshot_.onboarding_input;
  if (!guide || guide->guide_id != guide_id) throw Failure("ONBOARDING_INPUT_STALE");
  if (guide->mode == mode) return;
  if (!can_start(lock)) throw Failure("SESSION_BUSY");
  reset_fn_input(lock);
  ++input_epoch;
  guide->mode = mode;
}

// Returns the practice session if it is still running, which the caller then has to end. A
// finished one that is still shown is dismissed here, and nothing is returned. A wrong guide_id
// changes nothing.
std::optional<std::uint64_t> Controller::leave_guide(const SessionLock& lock, std::uint64_t guide_id) {
  const auto& guide = snapshot_.onboarding_input;
  if (!guide || guide->guide_id != guide_id) return std::nullopt;
  const auto& practice = snapshot_.onboarding_test_session;
  const bool shown = practice && *practice == snapshot_.task_version;
  const std::uint8_t stage = snapshot_.stage;
  // Relies on the numeric order of the stages: those from kRecording to kDelivering must stay
  // together.
  const bool running = shown && *practice == session && stage >= kRecording && stage <= kDelivering;
  const std::optional<std::uint64_t> practice_id = practice;
  reset_fn_input(lock);
  ++input_epoch;
  snapshot_.onboarding_input.reset();
  if (running) return practice_id;
  if (shown) dismiss_practice_result(lock, *practice_id);
  return std::nullopt;
}

// The shown task, the result and the practice session must all carry the same number, so an
// ordinary result never passes for a practice one. Blank text counts as no result.
bool Controller::practice_result_available(const SessionLock&, std::uint64_t session_id) const {
  const auto& text = snapshot_.final_text;
  return snapshot_.onboarding_test_session == session_id && snapshot_.task_version == session_id &&
         snapshot_.result_version == session_id && snapshot_.stage == kCompleted && text && !text::trim(*text).empty();
}

// Sets the stage to idle without ending a session, so it must not be used on a practice that is
// still running; leave_guide sorts that case out first.
void Controller::dismiss_practice_result(const SessionLock&, std::uint64_t session_id) {
  if (snapshot_.onboarding_test_session != session_id) return;
  snapshot_.onboarding_test_session.reset();
  snapshot_.final_text.reset();
  snapshot_.partial_text.reset();
  snapshot_.result_version = 0;
  snapshot_.error_code.reset();
  snapshot_.delivery_evidence = DeliveryEvidence::NotAttempted;
  snapshot_.stage = kIdle;
}

bool Controller::practice_current(const SessionLock&) const { return snapshot_.onboarding_test_session == session; }

// Turns a reservation into a recording. The arguments are references and are moved from only after
// the check, so when this throws the caller still owns the device, the stream and the target.
void Controller::install_capture(const SessionLock&, std::uint64_t session_id,
                                 std::unique_ptr<audio::Capture>& new_recorder,
                                 std::optional<streaming::StreamingAsrSession>& new_stream,
                                 std::optional<insertion::OwnedTarget>& new_target) {
  const bool holds = session_id == session && starting && !recorder;
  assert(holds && "install_capture outside its reservation");
  if (!holds) {
    log::error("session_invariant_breach", {{"step", "install_capture"}, {"session", std::to_string(session_id)}},
               kSessionStateInvalid);
    throw Failure(std::string(kSessionStateInvalid));
  }
  // Taken while new_stream still holds the session; the next line moves it away.
  if (new_stream) cancellation.emplace(new_stream->cancellation());
  stream = std::move(new_stream);
  // A moved-from optional still has a value, so it is emptied to show the caller that ownership
  // has passed.
  new_stream.reset();
  recorder = std::move(new_recorder);
  target = std::move(new_target);
  new_target.reset();
  starting = false;
  snapshot_.stage = kRecording;
  snapshot_.partial_text.reset();
  snapshot_.final_text.reset();
  snapshot_.error_code.reset();
}

// Ends the session in memory and returns what must be released. Stopping a device or joining tasks
// takes time, so that is left to Cleanup::run; cleanup_finished must follow once for each call, or
// can_start stays false.
Cleanup Controller::end(const SessionLock&, std::uint8_t outcome, std::optional<std::string> error_code,
                        bool keep_target) {
  // Taken out first, so the job is ended at most once. An exception from it is logged and doesn't
  // keep the session from ending. For kCompleted the job is neither failed nor closed here.
  if (auto ended = std::exchange(job, std::nullopt)) {
    try {
      if (outcome == kError) ended->fail();
      else if (outcome == kIdle) ended->close();
    } catch (const std::exception& error) {
      log::warn("long_task_end_failure", {{"outcome", std::to_string(outcome)}}, failure_code(error));
    }
  }
  history_epoch.reset();
  history_action.reset();
  text.reset();
  selection.reset();
  app.reset();
  assistant = false;
  starting = false;
  // From here on, steps that carry the old number are refused by current().
  ++session;
  pressed_at.reset();
  hold_committed = false;
  ++arm_token;
  arm.reset();
  hold_session.reset();
  // The counter stops at its maximum. Wrapping to 0 would make idle() true with clean-ups still
  // pending.
  if (cleanup_pending == UINT64_MAX) {
    assert(false && "cleanup counter at its maximum");
    log::error("session_invariant_breach", {{"step", "end"}}, kSessionStateInvalid);
  } else {
    ++cleanup_pending;
  }
  snapshot_.stage = outcome;
  snapshot_.partial_text.reset();
  snapshot_.error_code = std::move(error_code);
  Cleanup cleanup;
  cleanup.recorder = std::move(recorder);
  level.reset();
  // Exchanged, not just moved: a moved-from optional keeps its value flag, and idle() would go on
  // seeing a stream.
  cleanup.stream = std::exchange(stream, std::nullopt);
  cleanup.cancellation = std::exchange(cancellation, std::nullopt);
  cleanup.target = std::exchange(target, std::nullopt);
  cleanup.tasks = std::exchange(tasks, {});
  if (outcome == kIdle && capture) capture->cancel();
  // The old source is cancelled before a fresh one replaces it for the next session.
  reference_cancel.cancel();
  reference.reset();
  reference_cancel = {};
  keys.reset();
  stopping.reset();
  // succeed() passes true because it has just put this session's target into result_target.
  if (!keep_target) cleanup.result_target = std::exchange(result_target, std::nullopt);
  return cleanup;
}

// False, with the counter left at 0, when no clean-up was pending; a decrement would wrap it to
// the maximum.
bool Controller::cleanup_finished(const SessionLock&) {
  if (cleanup_pending == 0) {
    assert(false && "clean-up finished with none pending");
    log::error("session_invariant_breach", {{"step", "cleanup_finished"}}, kSessionStateInvalid);
    return false;
  }
  --cleanup_pending;
  return true;
}

bool Controller::recording(const SessionLock&, std::uint64_t session_id) const {
  return session == session_id && snapshot_.stage == kRecording && recorder && !stopping && cleanup_pending == 0;
}

// The test for work that comes back after the mutex was free: its session must still be the
// latest, with no stop or clean-up in progress.
bool Controller::current(const SessionLock&, std::uint64_t session_id) const {
  return session == session_id && cleanup_pending == 0 && !stopping;
}

bool Controller::current_in(const SessionLock& lock, std::uint64_t session_id, std::uint8_t stage) const {
  return current(lock, session_id) && snapshot_.stage == stage;
}

// A practice session goes through the same stages, but its text must not reach another
// application.
bool Controller::native_delivery_allowed(const SessionLock& lock, std::uint64_t session_id) const {
  return current_in(lock, session_id, kDelivering) && snapshot_.onboarding_test_session != session_id;
}

// Completes a delivery, or returns nothing and changes nothing when the session is no longer
// delivering. For session 7 the result gets version 7, while end() moves the session number to 8.
std::optional<Cleanup> Controller::succeed(const SessionLock& lock, std::uint64_t session_id, std::string text,
                                           bool inserted) {
  if (!current_in(lock, session_id, kDelivering)) return std::nullopt;
  // Must come before end(), which would otherwise hand the target to the clean-up.
  result_target = std::exchange(target, std::nullopt);  // the replaced result target is released here
  snapshot_.result_version = session_id;
  snapshot_.final_text = std::move(text);
  snapshot_.delivery_evidence = inserted ? DeliveryEvidence::Confirmed : DeliveryEvidence::NotAttempted;
  Cleanup cleanup =
      end(lock, kCompleted, inserted ? std::nullopt : std::optional<std::string>("INSERTION_DEFERRED"), true);
  // Follows end() because it may clear the error code that end() sets. INSERTION_DEFERRED
  // survives, as its evidence is NotAttempted.
  retain_result(lock);
  return cleanup;
}

// Keeps the current result for later recovery in place of the earlier one. Practice results and
// blank text are skipped, and then the earlier one stays.
void Controller::retain_result(const SessionLock&) {
  const std::uint64_t version = snapshot_.result_version;
  if (snapshot_.onboarding_test_session == version || !snapshot_.final_text) return;
  const std::string& text = *snapshot_.final_text;
  if (text.find_first_not_of(" \t\r\n\v\f") == std::string::npos) return;
  retained = recovery_notice(text, version, settings.ui_language == "en-US", false);
  snapshot_.last_result_version = version;
  snapshot_.result_needs_attention = false;
  if (snapshot_.delivery_evidence == DeliveryEvidence::Unconfirmed) snapshot_.error_code.reset();
}

// Close to the opposite of idle(), but it also counts the stages from kArming to kDelivering,
// again by numeric order. A session resting in kCompleted or kError doesn't count as busy.
bool Controller::busy_for_recovery_delete(const SessionLock&) const {
  const std::uint8_t stage = snapshot_.stage;
  return starting || stopping || cleanup_pending > 0 || recorder || stream || (target && target->captured()) ||
         !tasks.empty() || (stage >= kArming && stage <= kDelivering);
}

bool Controller::normal_input(const SessionLock&) const { return !snapshot_.onboarding_input; }

// Starts a session on existing text, with no recording stage. It is refused while a guide is open,
// and it clears `starting` itself because install_capture never runs for it.
std::optional<std::uint64_t> Controller::begin_text(const SessionLock& lock, std::string source,
                                                    std::optional<insertion::OwnedTarget> given,
                                                    std::optional<insertion::Selection> chosen, Instant now) {
  if (!normal_input(lock)) return std::nullopt;
  const auto reserved = reserve_start(lock, std::nullopt, now);
  if (!reserved) return std::nullopt;
  target = std::move(given);  // the earlier target's handles are released here
  text = text_processing::TextWork{std::move(source), std::move(chosen), std::nullopt, false};
  starting = false;
  snapshot_.stage = kProcessing;
  snapshot_.error_code.reset();
  return reserved;
}

std::optional<text_processing::TextView> Controller::text_view(const SessionLock&) const {
  if (!text) return std::nullopt;
  return text_processing::TextView{session, text->source, target.has_value() && target->captured(), std::nullopt,
                                   text->result};
}

// Takes at most one result for a session: the stage moves on to kDelivering, so a second or late
// answer returns false. An answer is also refused before request_started has been set.
bool Controller::accept_text_result(const SessionLock& lock, std::uint64_t session_id,
                                    text_processing::TextResult result) {
  if (!text || !text->request_started || !current_in(lock, session_id, kProcessing)) return false;
  snapshot_.stage = kDelivering;
  text->result = std::move(result);
  reference.reset();
  std::exchange(reference_cancel, {}).cancel();
  return true;
}

// Checks the version before touching anything, so a stale request leaves the retained result
// alone.
void Controller::discard_result(const SessionLock&, std::uint64_t version) {
  if (!retained || retained->id != version) throw Failure("RESULT_STALE");
  retained.reset();
  snapshot_.last_result_version.reset();
  if (capsule && capsule->family == 0) capsule.reset();
  // The current result may be a newer one: discarding version 7 while the snapshot shows 9 leaves
  // the text of 9 in place.
  if (snapshot_.result_version == version) {
    snapshot_.result_needs_attention = false;
    snapshot_.final_text.reset();
    snapshot_.result_version = 0;
    snapshot_.error_code.reset();
    result_target.reset();
  }
}

// Whether anything was held is worked out before the resets. The stage, the recorder and the tasks
// aren't touched, so a running session isn't ended by this.
bool Controller::clear_local_results(const SessionLock&) {
  bool held = retained.has_value() || capsule.has_value() || text.has_value() || snapshot_.final_text.has_value();
  if (!held) held = snapshot_.partial_text.has_value();
  retained.reset();
  capsule.reset();
  text.reset();
  result_target.reset();
  selection.reset();
  snapshot_.last_result_version.reset();
  snapshot_.final_text.reset();
  snapshot_.partial_text.reset();
  snapshot_.result_version = 0;
  snapshot_.result_needs_attention = false;
  return held;
}

// Takes the Cleanup by value, so the coroutine frame owns the resources across each suspension.
boost::asio::awaitable<void> Cleanup::run(Cleanup cleanup) {
  // Tasks, stream and cancellation are told to stop before the first co_await, so they can wind
  // down while the recorder is being dropped. A task without abort_on_cleanup is left to finish by
  // itself.
  for (const auto& entry : cleanup.tasks)
    if (entry.abort_on_cleanup && !entry.task.is_finished()) entry.task.abort();
  if (cleanup.stream) cleanup.stream->cancel();
  if (cleanup.cancellation) cleanup.cancellation->cancel();
  if (cleanup.recorder) {
    // Stopping a device may block: the recorder is dropped on the blocking pool.
    co_await runtime::spawn_blocking([recorder = std::move(cleanup.recorder)]() mutable { recorder.reset(); });
  }
  cleanup.stream.reset();
  if (cleanup.cancellation) {
    // The cancellation is kept beyond the stream so that its closing can still be awaited.
    co_await cleanup.cancellation->wait_closed();
    cleanup.cancellation.reset();
  }
  for (const auto& entry : cleanup.tasks) {
    try {
      co_await entry.task.join();
    } catch (const std::exception&) {
      // a task's failure or its abort is of no interest here
    }
  }
  cleanup.tasks.clear();
  // The targets go last, when every task in the list has been joined.
  cleanup.target.reset();
  cleanup.result_target.reset();
}

}  // namespace quorvel::session
