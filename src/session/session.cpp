#include "src/session/session.hpp"

#include "base/failure.hpp"
#include "base/log.hpp"
#include "src/diagnostics/trace.hpp"
#include "src/settings/store.hpp"

namespace quorvel::session {
namespace {

namespace asio = boost::asio;
using std::chrono::steady_clock;

}  // namespace

std::uint8_t guide_mode_code(const std::optional<std::string>& mode) {
  if (!mode) return shortcuts::kGuideModeNone;
  return *mode == "fn" ? shortcuts::kGuideModeFn : shortcuts::kGuideModeDictation;
}

DictationSession::DictationSession(SessionParts parts)
    : record_(parts),
      mutex_(record_.mutex()),
      snapshot_(record_.snapshot),
      controller_(record_.controller),
      store_(parts.store),
      local_data_lock_(parts.local_data_lock),
      update_installing_(parts.update_installing),
      service_(parts.service),
      executor_(parts.executor),
      native_(parts.native),
      presentation_(parts.presentation),
      text_routes_(parts.text_routes),
      clock_(parts.clock),
      checks_(parts, record_),
      delivery_(parts, record_),
      pipeline_(
          parts, record_, delivery_,
          [this](std::uint64_t id, std::optional<providers::ProviderKeys> keys, settings::DictationSettings settings,
                 std::string transcript, reference_context::Captured reference) {
            return assistant_request(id, std::move(keys), std::move(settings), std::move(transcript),
                                     std::move(reference));
          }),
      holds_(parts.executor, parts.clock),
      recording_(parts, record_, [this](std::uint64_t id, std::optional<std::string> stream_failure) {
        pipeline_.stop(id, std::move(stream_failure));
      }) {}

DictationSession::~DictationSession() {
  shutdown(kExitWaitLimit);
  pipeline_.forget_notices();
  // Clean-ups already scheduled finish first; every end counted one under the mutex, so none can
  // still be on its way to the runtime once the count is back at 0.
  if (!wait_settled(std::chrono::seconds(30)))
    log::warn("session_exit_cleanup_pending", {{"target", kSessionLogTarget}}, "SESSION_CLEANUP_PENDING");
  // A delivery or an observation reads the session until it ends; each one ends within its budget.
  record_.wait_blocking_work();
}

void DictationSession::shutdown(std::chrono::milliseconds limit) {
  interrupt_for_exit(limit);
  end_for_exit(limit);
}

void DictationSession::interrupt_for_exit(std::chrono::milliseconds limit) {
  settle_hold_threads();
  std::shared_ptr<history::HistoryCapture> capture;
  {
    SessionLock lock(mutex_);
    if (!record_.begin_exit(lock, limit))
      log::warn("session_exit_delivery_pending", {{"target", kSessionLogTarget}}, "SESSION_EXIT_WAIT_EXPIRED");
    capture = controller_.capture;
  }
  // Without the lock: the interruption's write runs on the blocking pool.
  if (capture && !capture->interrupt_and_wait_blocking(limit))
    log::warn("session_exit_history_pending", {{"target", kSessionLogTarget}}, "SESSION_EXIT_WAIT_EXPIRED");
}

void DictationSession::end_for_exit(std::chrono::milliseconds limit) {
  std::optional<Cleanup> last;
  {
    SessionLock lock(mutex_);
    recording_.drop_armed_capture(lock);
    controller_.retained.reset();
    presentation_->capsule_hide();
    snapshot_.result_needs_attention = false;
    last.emplace(controller_.end(lock, kIdle, std::nullopt, false));
  }
  // A session at rest leaves nothing that needs the runtime, which may already have stopped at
  // exit: waiting for work on it then would only run out the bound.
  if (last->needs_runtime()) {
    if (!record_.spawn_cleanup(std::move(*last), false).finished_within(limit))
      log::warn("session_exit_cleanup_pending", {{"target", kSessionLogTarget}}, "SESSION_EXIT_WAIT_EXPIRED");
    return;
  }
  last.reset();
  SessionLock lock(mutex_);
  record_.cleanup_done(lock);
}

bool DictationSession::wait_settled(std::chrono::milliseconds limit) { return record_.wait_settled(limit); }

// ---- the record --------------------------------------------------------------------------------

void DictationSession::emit_locked(const SessionLock& lock) { record_.emit_locked(lock); }

void DictationSession::emit_locked() QV_NO_THREAD_SAFETY_ANALYSIS {
  SessionLock lock(mutex_, SessionLock::Adopt{});
  record_.emit_locked(lock);
}

void DictationSession::refresh_permissions(const SessionLock& lock) { record_.refresh_permissions(lock); }

void DictationSession::publish_account(const SessionLock& lock) { record_.publish_account(lock); }

bool DictationSession::complete_error(std::uint64_t session_id, std::string message) {
  return record_.complete_error(session_id, std::move(message));
}

// ---- start and stop ----------------------------------------------------------------------------

void DictationSession::start_recording_for_session(StartArgs args) {
  const Admission admission = checks_.admit();
  SessionLock lock(mutex_);
  // What the press's capture heard; destroyed unheard by any return or failure before the recording.
  std::unique_ptr<audio::ArmedCapture> head;
  if (args.arm) head = recording_.take_armed_capture(lock, *args.arm);
  recording_.settle_armed_capture(lock);
  const std::optional<settings::DictationSettings> settings = checks_.check_before_reservation(lock, args, admission);
  if (!settings) return;
  const auto reserved = controller_.reserve_input_start(lock, args.arm, args.guide_epoch, clock_->now());
  if (!reserved) return;
  diagnostics::task_event(*reserved, diagnostics::TaskPhase::Trigger, diagnostics::outcome::kStart);
  diagnostics::task_event(*reserved, diagnostics::TaskPhase::Trigger, diagnostics::outcome::kComplete);
  diagnostics::task_event(*reserved, diagnostics::TaskPhase::CaptureStart, diagnostics::outcome::kStart);
  try {
    start_reserved(lock, *reserved, args, *settings, admission.history, std::move(head));
    diagnostics::task_event(*reserved, diagnostics::TaskPhase::CaptureStart, diagnostics::outcome::kComplete);
    diagnostics::task_event(*reserved, diagnostics::TaskPhase::Capture, diagnostics::outcome::kStart);
  } catch (const std::exception& error) {
    diagnostics::task_event(*reserved, diagnostics::TaskPhase::CaptureStart, diagnostics::outcome::kFailed);
    const std::string code = logged_code(error, "start", *reserved);
    if (controller_.session == *reserved) record_.fail_locked(lock, code);
    throw Failure(code);
  }
}

void DictationSession::start_reserved(const SessionLock& lock, std::uint64_t id, StartArgs& args,
                                      const settings::DictationSettings& settings, const history::Permission& history,
                                      std::unique_ptr<audio::ArmedCapture> head) {
  if (snapshot_.onboarding_input || args.test_session_out) {
    snapshot_.onboarding_test_session = id;
    if (args.test_session_out) *args.test_session_out = id;
  }
  if (args.arm) native_->commit_fn_hold();
  if (history.enabled && snapshot_.onboarding_test_session != id) controller_.history_epoch = history.epoch;
  checks_.check_reserved(lock, args.assistant, settings);
  recording_.start(lock, id, args, settings, std::move(head));
}

void DictationSession::finalize_recording(std::optional<std::uint64_t> expected,
                                          std::optional<std::string> stream_failure) {
  pipeline_.stop(expected, std::move(stream_failure));
}

void DictationSession::cancel_recording_checked(std::optional<std::uint64_t> expected, bool recording_only) {
  SessionLock lock(mutex_);
  Controller& c = controller_;
  if (c.capsule && (c.capsule->busy == 1 || c.capsule->busy == 3)) return;
  if (expected && *expected != c.session) return;
  recording_.drop_armed_capture(lock);  // a cancel ends the press's capture too
  if (c.history_action == c.session && !c.tasks.empty())
    for (const auto& entry : c.tasks) entry.task.abort();
  if (c.recording(lock, c.session)) {
    diagnostics::task_event(c.session, diagnostics::TaskPhase::Capture, diagnostics::outcome::kCancelled);
    c.capsule.reset();
    presentation_->capsule_hide();
    snapshot_.result_needs_attention = false;
    Cleanup cleanup = c.end(lock, kIdle, std::nullopt, false);
    snapshot_.error_code = std::string(kRecordingCancelled);
    record_.emit_locked(lock);
    lock.unlock();
    record_.schedule_cleanup(std::move(cleanup));
    return;
  }
  if (recording_only) return;
  c.capsule.reset();
  presentation_->capsule_hide();
  snapshot_.result_needs_attention = false;
  record_.end_and_clean(lock, kIdle, std::nullopt);
}

// ---- shortcuts::SessionCore ----------------------------------------------------------------------

std::uint64_t DictationSession::input_epoch_locked() { return controller_.input_epoch; }

std::optional<shortcuts::OnboardingGuide> DictationSession::onboarding_guide_locked() {
  if (!snapshot_.onboarding_input) return std::nullopt;
  return shortcuts::OnboardingGuide{snapshot_.onboarding_input->guide_id,
                                    guide_mode_code(snapshot_.onboarding_input->mode)};
}

bool DictationSession::restore_pending_notice_locked() QV_NO_THREAD_SAFETY_ANALYSIS {
  SessionLock lock(mutex_, SessionLock::Adopt{});
  const auto& notice = controller_.capsule;
  if (!notice || !notice->visible || notice->family != 1 || notice->id != controller_.session) return false;
  restore_notice_locked(lock);
  return true;
}

bool DictationSession::can_start_locked() QV_NO_THREAD_SAFETY_ANALYSIS {
  SessionLock lock(mutex_, SessionLock::Adopt{});
  return controller_.can_start(lock);
}

std::optional<shortcuts::ArmToken> DictationSession::arm_fn_locked(steady_clock::time_point)
    QV_NO_THREAD_SAFETY_ANALYSIS {
  SessionLock lock(mutex_, SessionLock::Adopt{});
  const auto arm = controller_.arm_fn(lock, clock_->now());
  recording_.settle_armed_capture(lock);
  if (!arm) return std::nullopt;
  recording_.open_armed_capture(lock, *arm);
  return shortcuts::ArmToken{arm->session, arm->input_epoch, arm->token};
}

std::optional<std::uint64_t> DictationSession::release_fn_locked() QV_NO_THREAD_SAFETY_ANALYSIS {
  SessionLock lock(mutex_, SessionLock::Adopt{});
  const bool stops = controller_.release_fn(lock);
  recording_.settle_armed_capture(lock);
  if (stops) return controller_.session;
  return std::nullopt;
}

void DictationSession::other_fn_key_locked() QV_NO_THREAD_SAFETY_ANALYSIS {
  SessionLock lock(mutex_, SessionLock::Adopt{});
  controller_.other_fn_key(lock);
  recording_.settle_armed_capture(lock);
}

std::optional<shortcuts::RunningRecording> DictationSession::finishable_recording_locked()
    QV_NO_THREAD_SAFETY_ANALYSIS {
  SessionLock lock(mutex_, SessionLock::Adopt{});
  if (!controller_.recording(lock, controller_.session)) return std::nullopt;
  return shortcuts::RunningRecording{controller_.session, controller_.assistant};
}

void DictationSession::set_error_locked(const std::string& code) { snapshot_.error_code = code; }

void DictationSession::start_recording(shortcuts::StartRequest request) {
  StartArgs args;
  if (request.arm) args.arm = FnArm{request.arm->task, request.arm->session_id, request.arm->arm};
  args.assistant = request.mode == shortcuts::StartMode::VoiceAssistant;
  args.source = TargetSource::Given;
  args.target.emplace(std::move(request.target));
  if (!args.assistant) args.guide_epoch = request.input_epoch;
  try {
    start_recording_for_session(std::move(args));
  } catch (const std::exception& error) {
    if (request.mode != shortcuts::StartMode::VoiceAssistant) return;  // the Snapshot shows what it must
    SessionLock lock(mutex_);
    snapshot_.error_code = failure_code(error);
    record_.emit_locked(lock);
  }
}

void DictationSession::finalize_recording(std::uint64_t session_id) {
  try {
    pipeline_.stop(session_id, std::nullopt);
  } catch (const std::exception&) {
    // the Snapshot shows the stop's failure
  }
}

void DictationSession::cancel_recording(std::optional<std::uint64_t> task_id, bool escape) {
  cancel_recording_checked(task_id, escape);
}

void DictationSession::refreshed_snapshot() { (void)record_.refreshed_snapshot_copy(); }

shortcuts::TextSession DictationSession::begin_text_capture() {
  text_processing::TextView view = begin_text_capture_view();
  return shortcuts::TextSession{view.session, std::move(view.source)};
}

void DictationSession::cancel_text_session(std::uint64_t session_id) { cancel_text_processing(session_id); }

void DictationSession::process_text(const shortcuts::TextSession& session, const std::string& instruction) {
  runtime::spawn(executor_, [this, id = session.session_id, instruction]() -> asio::awaitable<void> {
    try {
      (void)co_await process_text_request(id, instruction);
    } catch (const std::exception&) {
      // the Snapshot shows the request's failure
    }
  });
}

std::string DictationSession::translation_target() {
  try {
    return settings::dictation_settings(store_).translation_target;
  } catch (const std::exception&) { return settings::DictationSettings{}.translation_target; }
}

}  // namespace quorvel::session
