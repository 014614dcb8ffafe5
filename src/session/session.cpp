/*
 * Runs the recording side of a dictation or assistant session: arming the microphone, starting,
 * watching, cancelling and shutting down. A start passes a chain of checks, reserves a task id in
 * the controller, then connects target, settings, recognition stream and recorder, and spawns
 * coroutines that watch that id. The controller and the snapshot are shared by these paths under
 * one mutex; methods ending in _locked expect the caller to hold it. Ending a task yields a
 * Cleanup that runs on the executor and is counted until it finishes, which is what the exit path
 * waits for. State changes reach the page through numbered broadcasts.
 */
#include "src/session/session.hpp"

#include <filesystem>

#include "base/failure.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "src/diagnostics/trace.hpp"
#include "src/history/storage.hpp"
#include "src/insertion/delivery.hpp"
#include "src/personalization/load.hpp"
#include "src/recognition/route.hpp"
#include "src/runtime/blocking_pool.hpp"
#include "src/runtime/oneshot.hpp"
#include "src/session/cue_sounds.hpp"
#include "src/settings/store.hpp"
#include "src/settings/validation.hpp"
#include "src/shortcuts/published_input.hpp"
#include "src/styles/style_context.hpp"

namespace quorvel::session {
namespace {

namespace asio = boost::asio;
using std::chrono::steady_clock;

// The code of a failure, never its detail; the detail goes to the log line.
std::string code_logged(const std::exception& error, std::string_view step, std::uint64_t session) {
  const std::string code = failure_code(error);
  const std::string id = std::to_string(session);
  log::warn("session_step_failure",
            {{"target", kSessionLogTarget}, {"step", step}, {"session", id}, {"detail", error.what()}}, code);
  return code;
}

}  // namespace

// There are three outcomes: no mode gives none, exactly "fn" gives fn, and any other string, even
// an unknown one, counts as dictation.
std::uint8_t guide_mode_code(const std::optional<std::string>& mode) {
  if (!mode) return shortcuts::kGuideModeNone;
  return *mode == "fn" ? shortcuts::kGuideModeFn : shortcuts::kGuideModeDictation;
}

// The capsule-hiding callback copies parts.presentation, so controller_ has to be initialised
// before presentation_ moves that handle out of parts. Members initialise in the order the class
// declares them, not in the order written here, so reordering the declarations can leave the
// callback with an empty handle.
DictationSession::DictationSession(SessionParts parts)
    : mutex_(parts.mutex),
      snapshot_(parts.snapshot),
      controller_(parts.snapshot, [presentation = parts.presentation] { presentation->capsule_hide(); }),
      store_(std::move(parts.store)),
      local_data_lock_(parts.local_data_lock),
      update_installing_(parts.update_installing),
      file_task_busy_(std::move(parts.file_task_busy)),
      shortcut_capture_pending_(std::move(parts.shortcut_capture_pending)),
      service_(std::move(parts.service)),
      local_asr_(std::move(parts.local_asr)),
      recorder_environment_(std::move(parts.recorder)),
      executor_(std::move(parts.executor)),
      main_thread_(std::move(parts.main_thread)),
      emit_(std::move(parts.emit)),
      native_(std::move(parts.native)),
      presentation_(std::move(parts.presentation)),
      recognition_(std::move(parts.recognition)),
      text_routes_(std::move(parts.text_routes)),
      clock_(std::move(parts.clock)),
      timings_(parts.timings),
      history_hooks_(std::move(parts.history_hooks)),
      notices_(make_notices(this)) {}

// The waits differ on purpose: a clean-up that outlasts 30 seconds is only logged, while the final
// wait for blocking work has no limit, because the members that work reads are destroyed as soon
// as this body returns.
DictationSession::~DictationSession() {
  shutdown(kExitWaitLimit);
  forget_notices();
  // Clean-ups already scheduled finish first; every end counted one under the mutex, so none can
  // still be on its way to the runtime once the count is back at 0.
  if (!wait_settled(std::chrono::seconds(30)))
    log::warn("session_exit_cleanup_pending", {{"target", kSessionLogTarget}}, "SESSION_CLEANUP_PENDING");
  // A delivery or an observation reads the session until it ends; each one ends within its budget.
  SessionLock lock(mutex_);
  // The wait gives up the mutex while it sleeps, so workers can still take it to count themselves
  // down.
  settled_.wait(lock.held(), [&]() QV_REQUIRES(mutex_) { return blocking_work_ == 0; });
}

// The limit goes to each wait and is not shared between them. With 2 seconds, the waits for
// blocking work, the history write and the clean-up can add up to 6 seconds.
void DictationSession::shutdown(std::chrono::milliseconds limit) {
  interrupt_for_exit(limit);
  end_for_exit(limit);
}

void DictationSession::interrupt_for_exit(std::chrono::milliseconds limit) {
  settle_hold_threads();
  std::shared_ptr<history::HistoryCapture> capture;
  {
    SessionLock lock(mutex_);
    // Set before the wait below, which releases the mutex while sleeping; whoever takes the lock
    // meanwhile already sees that the session is exiting.
    exiting_ = true;
    if (!settled_.wait_for(lock.held(), limit, [&]() QV_REQUIRES(mutex_) { return blocking_work_ == 0; }))
      log::warn("session_exit_delivery_pending", {{"target", kSessionLogTarget}}, "SESSION_EXIT_WAIT_EXPIRED");
    // The shared pointer is copied under the lock, so the capture stays alive during the wait
    // below even if the controller lets go of its own reference.
    capture = controller_.capture;
  }
  // Without the lock: the interruption's write runs on the blocking pool.
  if (capture && !capture->interrupt_and_wait_blocking(limit))
    log::warn("session_exit_history_pending", {{"target", kSessionLogTarget}}, "SESSION_EXIT_WAIT_EXPIRED");
}

void DictationSession::end_for_exit(std::chrono::milliseconds limit) {
  // Filled under the lock but used after it, hence the optional: the clean-up must neither run nor
  // be destroyed while the mutex is held, since its guard takes the mutex too.
  std::optional<Cleanup> last;
  {
    SessionLock lock(mutex_);
    armed_.reset();
    controller_.retained.reset();
    presentation_->capsule_hide();
    snapshot_.result_needs_attention = false;
    last.emplace(controller_.end(lock, kIdle, std::nullopt, false));
  }
  // A session at rest leaves nothing that needs the runtime, which may already have stopped at
  // exit: waiting for work on it then would only run out the bound.
  if (last->needs_runtime()) {
    // Passing false for announce means the clean-up's end sends no broadcast during exit. Running
    // out of time here only stops the waiting; the clean-up itself goes on and the destructor
    // waits for it again.
    if (!spawn_cleanup(std::move(*last), false).finished_within(limit))
      log::warn("session_exit_cleanup_pending", {{"target", kSessionLogTarget}}, "SESSION_EXIT_WAIT_EXPIRED");
    return;
  }
  // What the clean-up holds is released first, outside the mutex. No guard from spawn_cleanup
  // exists on this path, so the count that Controller::end raised is taken back by hand below;
  // without that, wait_settled would run into its limit.
  last.reset();
  SessionLock lock(mutex_);
  controller_.cleanup_finished(lock);
  settled_.notify_all();
}

// Returns false when clean-ups are still pending at the limit. The caller must not hold the mutex,
// because it is taken here and each clean-up needs it to report its end.
bool DictationSession::wait_settled(std::chrono::milliseconds limit) {
  SessionLock lock(mutex_);
  return settled_.wait_for(lock.held(), limit, [&] { return controller_.cleanup_pending == 0; });
}

// ---- broadcast ---------------------------------------------------------------------------------

namespace {

// The phase trace's end of a task, once the page was told of its last stage.
void trace_terminal(const Snapshot& snapshot, bool emitted) {
  namespace outcome = diagnostics::outcome;
  // Stays empty while a task is still in progress, and for an idle snapshot whose task_version is
  // 0, so neither leaves a terminal event. An error stage is traced as failed even when the page
  // was told of it successfully.
  std::optional<std::uint8_t> result;
  if (snapshot.stage == kCompleted) result = emitted ? outcome::kComplete : outcome::kFailed;
  else if (snapshot.stage == kError) result = outcome::kFailed;
  else if (snapshot.stage == kIdle && snapshot.task_version != 0)
    result = emitted ? outcome::kCancelled : outcome::kFailed;
  if (result) diagnostics::task_event(snapshot.task_version, diagnostics::TaskPhase::UiTerminal, *result);
}

}  // namespace

bool DictationSession::english_labels() const {
  try {
    return settings::dictation_settings(store_).ui_language == "en-US";
  } catch (const std::exception&) {
    return false;  // an unreadable document shows the Chinese labels
  }
}

// Broadcasts are coalesced. Each takes the next sequence number and a copy of the snapshot, and
// the posted job gives up if the number has moved on. If 7 and 8 are both posted before the main
// thread gets to them, job 7 sees 8 and returns, and only job 8 updates tooltip, overlay and page.
// A stage replaced that quickly is therefore never shown, nor is its end traced.
void DictationSession::emit_locked(const SessionLock&) {
  shortcuts::publish_snapshot(snapshot_.stage < kError ? snapshot_.stage : kError, snapshot_.task_version,
                              snapshot_.onboarding_input.has_value());
  // fetch_add returns the value before the addition, so the 1 is added again to get this
  // broadcast's own number.
  const std::uint64_t carried = sequence_->fetch_add(1, std::memory_order_acq_rel) + 1;
  // Read now and carried by value, because the job must not reach back into the session's store.
  const bool english = english_labels();
  try {
    // The job owns what it uses: it may run after the session is gone.
    main_thread_->post_main(
        [sequence = sequence_, presentation = presentation_, emit = emit_, snapshot = snapshot_, carried, english] {
          if (sequence->load(std::memory_order_acquire) != carried) return;  // a newer broadcast exists
          presentation->tooltip(tooltip(snapshot.stage, english));
          presentation->overlay_state(overlay_state(snapshot), snapshot.task_version);
          bool emitted = true;
          try {
            emit(kStateEvent, to_json(snapshot));
          } catch (const std::exception& error) {
            emitted = false;
            log::warn("state_emit_failure", {{"target", kSessionLogTarget}}, failure_code(error));
          }
          trace_terminal(snapshot, emitted);
        });
  } catch (const std::exception&) {
    // a broadcast after the event loop stopped is dropped
  }
}

// For callers that hold the mutex but have no SessionLock to pass on. Adopt wraps the mutex
// already held instead of locking it a second time; the shortcut entry points further down do the
// same.
void DictationSession::emit_locked() QV_NO_THREAD_SAFETY_ANALYSIS {
  SessionLock lock(mutex_, SessionLock::Adopt{});
  emit_locked(lock);
}

// Codes other than 1 and 2 become Unknown, which matters later: an ordinary start refuses only
// Denied and so goes ahead on Unknown, while a guided start insists on Granted.
void DictationSession::refresh_permissions(const SessionLock&) {
  snapshot_.input_monitoring = native_->input_monitoring();
  snapshot_.accessibility = native_->accessibility();
  switch (native_->microphone_status()) {
    case 1: snapshot_.microphone = MicrophonePermission::Granted; break;
    case 2: snapshot_.microphone = MicrophonePermission::Denied; break;
    default: snapshot_.microphone = MicrophonePermission::Unknown; break;
  }
}

void DictationSession::publish_account(const SessionLock&) {
  const account::PublishedAccount account = service_->published_account();
  snapshot_.account_signed_in = account.signed_in;
  snapshot_.account_display_name = account.display_name;
}

// Unlike emit_locked, this calls emit_ directly on the caller's thread with the mutex held, and
// takes no sequence number. The emit function must therefore not call back into anything that
// locks this session. Tooltip and overlay are left as they are.
Snapshot DictationSession::refreshed_snapshot_copy() {
  SessionLock lock(mutex_);
  refresh_permissions(lock);
  publish_account(lock);
  Snapshot copy = snapshot_;
  try {
    emit_(kStateEvent, to_json(copy));
  } catch (const std::exception&) {
    // the caller has the copy; the page hears the next broadcast
  }
  return copy;
}

// ---- end and clean-up --------------------------------------------------------------------------

void DictationSession::schedule_cleanup(Cleanup cleanup) { static_cast<void>(spawn_cleanup(std::move(cleanup), true)); }

// Runs the clean-up on the executor and returns its task, so that the exit path can wait on it.
// With announce set, a second broadcast follows once the clean-up is done, after the one the
// caller sent when the task ended.
runtime::Task<void> DictationSession::spawn_cleanup(Cleanup cleanup, bool announce) {
  // The counter is settled by the frame's guard even when the runtime drops the task unrun.
  struct Settle {
    Settle(DictationSession* owner, bool announce_end) : session(owner), announce(announce_end) {}
    Settle(const Settle&) = delete;
    Settle& operator=(const Settle&) = delete;
    ~Settle() {
      SessionLock lock(session->mutex_);
      session->controller_.cleanup_finished(lock);
      if (announce) session->emit_locked(lock);
      // The same condition variable serves waits on cleanup_pending and on blocking_work_, so all
      // waiters are woken and each checks its own condition; waking just one could pick the wrong
      // waiter.
      session->settled_.notify_all();
    }
    DictationSession* session;
    bool announce;
  };
  // The guard cannot be copied or moved, so the lambda holds it by pointer and can itself be moved
  // around without settling the count early.
  return runtime::spawn(executor_,
                        [settle = std::make_shared<Settle>(this, announce),
                         cleanup = std::move(cleanup)]() mutable -> asio::awaitable<void> {
                          co_await Cleanup::run(std::move(cleanup));
                          // Settles as soon as the clean-up has run, rather than whenever the
                          // runtime gets round to destroying the lambda.
                          settle.reset();
                        });
}

// Ends the task as an error while the caller keeps its lock, and hands the code back for the
// caller to use. The controller gets a copy of the code for that reason.
std::string DictationSession::fail_locked(const SessionLock& lock, std::string code) {
  Cleanup cleanup = controller_.end(lock, kError, code, false);
  emit_locked(lock);
  schedule_cleanup(std::move(cleanup));
  return code;
}

// The lock comes back released, so a caller must not touch guarded state afterwards. Ending and
// broadcasting happen under it, so no other thread can change the snapshot between the two.
void DictationSession::end_and_clean(SessionLock& lock, std::uint8_t outcome,
                                     std::optional<std::string> code) QV_NO_THREAD_SAFETY_ANALYSIS {
  Cleanup cleanup = controller_.end(lock, outcome, std::move(code), false);
  emit_locked(lock);
  lock.unlock();
  schedule_cleanup(std::move(cleanup));
}

// ---- start -------------------------------------------------------------------------------------

void DictationSession::start_recording_for_session(StartArgs args) {
  // The checks below run in a fixed order and the first one that fails decides what the caller
  // sees. Some throw a code, some also store it in the snapshot, and a few return silently. Until
  // reserve_input_start succeeds no task exists, so these failures have nothing to clean up.
  const storage::LocalDataReadGuard local_data = storage::local_data_read(local_data_lock_, update_installing_);
  history::Permission history_switches{false, 0};
  try {
    const auto locked = store_.lock();
    // If the switches cannot be read, the recording still goes ahead, only without history.
    history_switches = history::permission(locked);
  } catch (const std::exception& error) {
    history_switches = {false, 0};
    log::warn("history_save_failure", {{"target", kSessionLogTarget}, {"stage", "start"}}, "HISTORY_SAVE_FAILED");
    (void)error;
  }
  // Asked before the session lock is taken (the account lock never nests inside it), answered in
  // its place among the checks.
  const std::optional<std::string> missing_account = service_->missing_account();
  SessionLock lock(mutex_);
  Controller& c = controller_;
  // What the press's capture heard; destroyed unheard by any return or failure before the recording.
  std::unique_ptr<audio::ArmedCapture> head;
  // Null when no capture is open or when it belongs to another press. Once taken, it is owned by
  // this call, so settling armed_ on the next line cannot close it.
  if (args.arm) head = take_armed_capture(lock, *args.arm);
  settle_armed_capture(lock);
  const auto& guide = snapshot_.onboarding_input;
  // A start that carries an epoch must match the current one, and an open guide must have chosen a
  // mode. A press made at epoch 4 is refused once input_epoch is 5. A start without an epoch is
  // refused whenever a guide is open.
  if (args.guide_epoch) {
    if (*args.guide_epoch != c.input_epoch || (guide && !guide->mode)) throw Failure("ONBOARDING_INPUT_STALE");
  } else if (guide) {
    throw Failure("ONBOARDING_INPUT_STALE");
  }
  if ((shortcut_capture_pending_ && shortcut_capture_pending_()) || update_installing_.load())
    throw Failure("SESSION_BUSY");
  if (args.arm && !c.arm_current(lock, *args.arm)) return;  // the gesture ended
  if (const auto& code = missing_account) {
    const std::uint8_t stage = snapshot_.stage;
    const bool resting = stage == kIdle || stage == kCompleted || stage == kError;
    // The code is stored only when nothing is running, so that it does not overwrite the state of
    // a task in progress. The broadcast and the exception follow in both cases.
    if (c.idle(lock) && (resting || stage == kArming)) {
      c.disarm(lock);
      snapshot_.error_code = *code;
    }
    emit_locked(lock);
    throw Failure(*code);
  }
  settings::DictationSettings settings;
  try {
    settings = settings::dictation_settings(store_);
  } catch (const std::exception& error) { throw Failure(code_logged(error, "settings", c.session)); }
  if (recognition::on_service(recognition::route_of(settings)) && !service_->cloud_dictation_enabled()) {
    snapshot_.error_code = "CLOUD_DICTATION_UNAVAILABLE";
    emit_locked(lock);
    throw Failure("CLOUD_DICTATION_UNAVAILABLE");
  }
  if (file_task_busy_ && file_task_busy_()) {
    snapshot_.error_code = "FILE_TASK_BUSY";
    emit_locked(lock);
    // A guided start has to learn of the refusal through an exception; otherwise the code in the
    // snapshot is enough and the start returns quietly.
    if (guide) throw Failure("FILE_TASK_BUSY");
    return;
  }
  // From here on the task has an id, and a failure must end that task instead of merely being
  // thrown. An empty result means the controller declined the start, which is not reported as an
  // error.
  const auto reserved = c.reserve_input_start(lock, args.arm, args.guide_epoch, clock_->now());
  if (!reserved) return;
  diagnostics::task_event(*reserved, diagnostics::TaskPhase::Trigger, diagnostics::outcome::kStart);
  diagnostics::task_event(*reserved, diagnostics::TaskPhase::Trigger, diagnostics::outcome::kComplete);
  diagnostics::task_event(*reserved, diagnostics::TaskPhase::CaptureStart, diagnostics::outcome::kStart);
  try {
    start_after_reservation(lock, *reserved, args, settings, history_switches.enabled, history_switches.epoch,
                            std::move(head));
    diagnostics::task_event(*reserved, diagnostics::TaskPhase::CaptureStart, diagnostics::outcome::kComplete);
    diagnostics::task_event(*reserved, diagnostics::TaskPhase::Capture, diagnostics::outcome::kStart);
  } catch (const std::exception& error) {
    diagnostics::task_event(*reserved, diagnostics::TaskPhase::CaptureStart, diagnostics::outcome::kFailed);
    const std::string code = code_logged(error, "start", *reserved);
    // Ends the task only if the controller is still on this id, so a later task is never failed in
    // its place. The caller gets the code either way.
    if (c.session == *reserved) fail_locked(lock, code);
    throw Failure(code);
  }
}

// Runs with the task reserved and the lock held. It may throw at many points and leaves the
// controller's fields half filled when it does; the caller then ends the task. Only what the
// controller does not own yet, such as the target or the stream, has to be released here.
void DictationSession::start_after_reservation(const SessionLock& lock, std::uint64_t id, StartArgs& args,
                                               const settings::DictationSettings& settings, bool history_enabled,
                                               std::int64_t history_epoch, std::unique_ptr<audio::ArmedCapture> head) {
  Controller& c = controller_;
  // Must come before the history line below, which compares this id to keep test recordings out of
  // the history. With id 12 marked as the test session, history_epoch stays unset for task 12 even
  // when history is on.
  if (snapshot_.onboarding_input || args.test_session_out) {
    snapshot_.onboarding_test_session = id;
    if (args.test_session_out) *args.test_session_out = id;
  }
  if (args.arm) native_->commit_fn_hold();
  if (history_enabled && snapshot_.onboarding_test_session != id) c.history_epoch = history_epoch;
  refresh_permissions(lock);
  // A guided recording needs all three permissions. input_monitoring_effective is a separate field
  // that refresh_permissions does not update.
  if (snapshot_.onboarding_input && !(snapshot_.accessibility && snapshot_.input_monitoring_effective &&
                                      snapshot_.microphone == MicrophonePermission::Granted))
    throw Failure("ONBOARDING_PERMISSIONS_REQUIRED");
  if (native_->secure_input_active()) throw Failure("SENSITIVE_FIELD_BLOCKED");
  if (snapshot_.microphone == MicrophonePermission::Denied) throw Failure("MICROPHONE_PERMISSION_DENIED");
  if (args.assistant) {
    if (settings.text_model == "disabled") throw Failure("TEXT_MODEL_DISABLED");
  } else {
    (void)settings::live_text_required(settings);  // throws "TEXT_MODEL_DISABLED"
  }
  // A missing local recogniser counts as one that is not ready.
  if (recognition::route_of(settings) == recognition::Route::OnDevice && !(local_asr_ && local_asr_->ready()))
    throw Failure("LOCAL_MODEL_NOT_READY");

  std::optional<insertion::OwnedTarget> target;
  // The target is read now, taken from the request, or left empty. An unused one in the request is
  // released right after.
  if (args.source == TargetSource::CaptureNow) target.emplace(insertion::capture_recording_target());
  else if (args.source == TargetSource::Given && args.target) target = std::move(args.target);
  args.target.reset();
  // A target that captured nothing is treated as no target: the recording continues, and style
  // lookup and overlay are told there is none.
  if (target && !target->captured()) target.reset();
  if (target && target->secure()) {
    target.reset();  // released before the session ends
    throw Failure("SENSITIVE_FIELD_BLOCKED");
  }
  if (target) insertion::delivery_trace_bind(id, *target);
  c.assistant = args.assistant;
  c.settings = settings;
  c.selection.reset();
  if (args.assistant && target) {
    // The assistant works on the selection when one can be read; a long one is left out.
    try {
      insertion::Selection selection = insertion::read_selection(target->element(), target->pid());
      // The limit counts Unicode scalar values and not bytes: a Chinese character counts as 1
      // although it takes 3 bytes in UTF-8. A selection over the limit is dropped whole, not
      // shortened.
      if (text::scalar_count(selection.text) <= text_processing::kAssistantLimits.selected_chars)
        c.selection = std::move(selection);
    } catch (const std::exception&) {
      // no selection: the assistant answers or writes without one
    }
  }

  providers::ProviderKeys keys = recognition_->recording_keys(settings);
  personalization::Personalization personal = personalization::load_personalization(store_);
  // Taken before personal is moved into the controller further down; likewise its target style has
  // to be set before that move.
  const std::vector<std::string> terms = personal.canonical_terms();
  styles::TargetStyleContext style =
      styles::style_context(target ? std::optional<std::int32_t>(target->pid()) : std::nullopt, false);
  style.category = styles::resolve_category(style, settings.app_category_assignments);
  personal.target = style;
  c.app = style.app;
  c.personalization = std::move(personal);
  c.canonical_terms = terms;
  c.keys = keys;
  // The assistant test comes first, so live_text_required, which can throw, is called only for
  // dictation, where the same settings already passed it above.
  if (target && (args.assistant || settings::live_text_required(settings))) {
    c.reference = reference_context::CaptureTask::start(
        settings, reference_context::CaptureTarget{target->pid(), reinterpret_cast<std::uintptr_t>(target->element())},
        reference_context::Permissions{snapshot_.accessibility, true});
    if (c.reference) c.reference_cancel = c.reference->cancelled();
  }

  // Recognition begins before the recorder so that a sink exists for the very first chunk. The
  // keys are moved into the request, the controller having its own copy, and the personalization
  // is cloned because the controller keeps using it.
  LiveRecognition live =
      recognition_->begin(RecognitionRequest{std::move(keys), settings, terms, id, args.assistant,
                                             snapshot_.onboarding_input.has_value(), c.personalization.clone()});
  c.job = live.job;
  std::optional<streaming::StreamingAsrSession> stream(std::move(live.stream));
  // The recorder callback gets its own copy of the sink and never refers to the local stream,
  // which is handed to the controller below.
  const streaming::StreamingPcmSink sink = stream->sink();
  auto [event_sender, event_receiver] = runtime::unbounded_channel<audio::RecorderEvent>();
  std::unique_ptr<audio::Recorder> started;
  try {
    started = audio::Recorder::start_with_limit(
        recorder_environment_, std::move(head), settings.microphone_id,
        [sink](audio::Chunk chunk) { sink.send(std::move(chunk)); }, std::move(event_sender),
        args.assistant ? timings_.assistant_bytes : timings_.dictation_bytes);
  } catch (...) {
    // The recognition stream is already open at this point, so a recorder that fails to start has
    // to cancel it before the error travels on.
    stream->cancel();
    stream.reset();
    throw;
  }
  snapshot_.microphone_fallback = started->microphone_fallback();
  if (started->microphone_fallback())
    log::info("MICROPHONE_SELECTION_FALLBACK",
              {{"target", kSessionLogTarget}, {"stage", "arming"}, {"session", std::to_string(id)}});
  // Counted from the moment the recorder is running. This bounds the time while the byte limit
  // above bounds the audio; whichever is reached first finalizes the recording as a normal stop.
  const auto deadline = clock_->now() + (args.assistant ? timings_.assistant_maximum : timings_.dictation_maximum);
  presentation_->overlay_target(target ? target->pid() : 0, target ? target->element() : nullptr);
  // Has to be read before started is moved from on the next line.
  std::shared_ptr<const audio::LevelCell> level = started->level();
  std::unique_ptr<audio::Capture> recorder = std::move(started);
  c.install_capture(lock, id, recorder, stream, target);
  c.level = std::move(level);
  spawn_session_tasks(lock, id, live, std::move(event_receiver), deadline);
}

// The caller still holds the mutex, so a task that begins at once on another thread waits at its
// first lock until the start is complete. Each task carries the id, not just the session pointer,
// so that it can tell when its recording is over.
void DictationSession::spawn_session_tasks(const SessionLock& lock, std::uint64_t id, LiveRecognition& live,
                                           runtime::Receiver<audio::RecorderEvent> events,
                                           steady_clock::time_point deadline) {
  Controller& c = controller_;
  // The meter waits for its next tick between readings: the clean-up aborts it.
  c.tasks.push_back({runtime::spawn(executor_, [this, id] { return level_meter(id); }), true});
  if (c.settings.play_start_sound) presentation_->play_sound(start_sound());
  emit_locked(lock);
  // Assistant recordings get no watcher, so a live recognition failure does not stop them from
  // here.
  if (!c.assistant && live.failure)
    c.tasks.push_back({runtime::spawn(executor_, [this, id, failure = std::move(*live.failure)]() mutable {
      return failure_watcher(id, std::move(failure));
    })});
  c.tasks.push_back({runtime::spawn(executor_, [this, id, partials = std::move(live.partials)]() mutable {
    return partial_texts(id, std::move(partials));
  })});
  c.tasks.push_back({runtime::spawn(
      executor_, [this, id, events = std::move(events)]() mutable { return recorder_events(id, std::move(events)); })});
  c.tasks.push_back({runtime::spawn(executor_, [this, id, deadline] { return maximum_duration(id, deadline); }), true});
}

// ---- session tasks -----------------------------------------------------------------------------

asio::awaitable<void> DictationSession::level_meter(std::uint64_t id) {
  // The next tick is computed from the previous due time rather than from the wake-up, so small
  // delays do not add up. The level is read under the lock but sent to the overlay after releasing
  // it.
  auto next = clock_->now();
  for (;;) {
    float level = 0;
    {
      SessionLock lock(mutex_);
      if (!controller_.recording(lock, id)) co_return;
      if (controller_.level) level = controller_.level->load();
    }
    presentation_->overlay_level(id, level);
    next += timings_.meter_period;
    const auto now = clock_->now();
    // With a 50 ms period, a tick due at 100 ms that finishes at 180 ms gives next = 150, which
    // has passed, so the next reading is due at 230.
    if (next < now) next = now + timings_.meter_period;  // missed ticks are skipped, not caught up
    co_await clock_->sleep_until(next);
  }
}

asio::awaitable<void> DictationSession::failure_watcher(std::uint64_t id,
                                                        runtime::WatchReceiver<std::optional<std::string>> failure) {
  for (;;) {
    // A false result means no more changes will come, and the watcher ends without touching the
    // recording. A change that carries no code is ignored and the loop waits again.
    if (!co_await failure.changed()) co_return;
    if (auto code = failure.get()) {
      // Finalizing runs on the blocking pool, so it does not tie up an executor thread.
      co_await runtime::spawn_blocking([this, id, code] { finalize_recording(id, code); });
      co_return;
    }
  }
}

asio::awaitable<void> DictationSession::partial_texts(std::uint64_t id, runtime::Receiver<PartialText> partials) {
  for (;;) {
    auto partial = co_await partials.receive();
    if (!partial) co_return;
    // Taken only after the receive and dropped at the end of each round, so the mutex is never
    // held across a suspension. A text that arrives after the recording has ended is discarded.
    // Each partial replaces the previous text and is not appended.
    SessionLock lock(mutex_);
    if (!controller_.recording(lock, id)) co_return;
    snapshot_.partial_text = std::move(partial->text);
    emit_locked(lock);
  }
}

asio::awaitable<void> DictationSession::recorder_events(std::uint64_t id,
                                                        runtime::Receiver<audio::RecorderEvent> events) {
  // One event is enough: the limit finalizes the recording and every other event ends it as an
  // error, so nothing is left to listen for.
  const auto event = co_await events.receive();
  if (!event) co_return;
  co_await runtime::spawn_blocking([this, id, e = *event] { handle_recorder_event(id, e); });
}

asio::awaitable<void> DictationSession::maximum_duration(std::uint64_t id, steady_clock::time_point deadline) {
  co_await clock_->sleep_until(deadline);
  co_await runtime::spawn_blocking([this, id] { finalize_recording(id, std::nullopt); });
}

void DictationSession::handle_recorder_event(std::uint64_t id, audio::RecorderEvent event) {
  // Reaching the limit is a normal stop that goes on to finalize the recording, unlike the device
  // failures below. It is handled before the mutex is taken here.
  if (event == audio::RecorderEvent::LimitReached) {
    finalize_recording(id, std::nullopt);
    return;
  }
  SessionLock lock(mutex_);
  // A device failure that arrives after the recording stopped must not turn a later stage into an
  // error.
  if (!controller_.recording(lock, id)) return;
  const char* code = event == audio::RecorderEvent::TempAudioBackpressure ? "TEMP_AUDIO_BACKPRESSURE"
                     : event == audio::RecorderEvent::DeviceUnavailable   ? "MICROPHONE_UNAVAILABLE"
                                                                          : "AUDIO_CAPTURE_FAILED";
  log::warn("capture_device_failure",
            {{"target", kSessionLogTarget}, {"stage", "recording"}, {"session", std::to_string(id)}}, code);
  end_and_clean(lock, kError, std::string(code));
}

// ---- cancel ------------------------------------------------------------------------------------

void DictationSession::cancel_recording_checked(std::optional<std::uint64_t> expected, bool recording_only) {
  SessionLock lock(mutex_);
  Controller& c = controller_;
  // In these two busy states the cancel does nothing at all; even an armed capture is left in
  // place.
  if (c.capsule && (c.capsule->busy == 1 || c.capsule->busy == 3)) return;
  // A late cancel for task 7 must not end task 8, which has started since.
  if (expected && *expected != c.session) return;
  armed_.reset();  // a cancel ends the press's capture too
  if (c.history_action == c.session && !c.tasks.empty())
    for (const auto& entry : c.tasks) entry.task.abort();
  if (c.recording(lock, c.session)) {
    diagnostics::task_event(c.session, diagnostics::TaskPhase::Capture, diagnostics::outcome::kCancelled);
    c.capsule.reset();
    presentation_->capsule_hide();
    snapshot_.result_needs_attention = false;
    Cleanup cleanup = c.end(lock, kIdle, std::nullopt, false);
    // Written after end, which was given no code, and before the broadcast, so the page sees the
    // cancellation. This step in the middle is why end_and_clean is not used here.
    snapshot_.error_code = std::string(kRecordingCancelled);
    emit_locked(lock);
    lock.unlock();
    schedule_cleanup(std::move(cleanup));
    return;
  }
  // Escape sets this flag, so it ends a recording but leaves later stages and finished results
  // alone. An armed capture has already been dropped by then.
  if (recording_only) return;
  c.capsule.reset();
  presentation_->capsule_hide();
  snapshot_.result_needs_attention = false;
  end_and_clean(lock, kIdle, std::nullopt);
}

// ---- shortcuts::SessionCore ----------------------------------------------------------------------

std::uint64_t DictationSession::input_epoch_locked() { return controller_.input_epoch; }

std::optional<shortcuts::OnboardingGuide> DictationSession::onboarding_guide_locked() {
  if (!snapshot_.onboarding_input) return std::nullopt;
  return shortcuts::OnboardingGuide{snapshot_.onboarding_input->guide_id,
                                    guide_mode_code(snapshot_.onboarding_input->mode)};
}

// A notice left from an earlier session is not brought back; its id must be that of the current
// one.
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

// The time passed in is ignored in favour of clock_, which also times the start. Settling comes
// after the arm has changed and before a new capture opens, so the previous press's microphone is
// closed first.
std::optional<shortcuts::ArmToken> DictationSession::arm_fn_locked(steady_clock::time_point)
    QV_NO_THREAD_SAFETY_ANALYSIS {
  SessionLock lock(mutex_, SessionLock::Adopt{});
  const auto arm = controller_.arm_fn(lock, clock_->now());
  settle_armed_capture(lock);
  if (!arm) return std::nullopt;
  open_armed_capture(lock, *arm);
  return shortcuts::ArmToken{arm->session, arm->input_epoch, arm->token};
}

// Returns the session to stop when this release ends a recording, otherwise nothing. The release
// can also end the arm, and settling afterwards then closes the microphone.
std::optional<std::uint64_t> DictationSession::release_fn_locked() QV_NO_THREAD_SAFETY_ANALYSIS {
  SessionLock lock(mutex_, SessionLock::Adopt{});
  const bool stops = controller_.release_fn(lock);
  settle_armed_capture(lock);
  if (stops) return controller_.session;
  return std::nullopt;
}

void DictationSession::other_fn_key_locked() QV_NO_THREAD_SAFETY_ANALYSIS {
  SessionLock lock(mutex_, SessionLock::Adopt{});
  controller_.other_fn_key(lock);
  settle_armed_capture(lock);
}

void DictationSession::open_armed_capture(const SessionLock&, const FnArm& arm) {
  // The speech at the press is the head of the recording: the microphone opens now, not when the
  // hold commits. Its audio stays in memory until then.
  try {
    const settings::DictationSettings settings = settings::dictation_settings(store_);
    // The arm is stored beside the capture so that take_armed_capture and settle_armed_capture can
    // tell which press it belongs to. If opening throws, armed_ stays empty.
    armed_.emplace(ArmedMicrophone{arm, audio::ArmedCapture::open(recorder_environment_, settings.microphone_id)});
  } catch (const std::exception& error) {
    // The start, if the hold commits, opens the microphone itself and reports what fails.
    log::info("armed_capture_unavailable", {{"target", kSessionLogTarget}, {"session", std::to_string(arm.session)}},
              failure_code(error));
  }
}

// Keeps the rule that a capture stays open only while the controller holds the very arm it was
// opened for. Call it after anything that may change the arm, or the microphone could remain open
// after the press has ended.
void DictationSession::settle_armed_capture(const SessionLock&) {
  if (armed_ && (!controller_.arm || *controller_.arm != armed_->arm)) armed_.reset();
}

// Ownership passes to the caller and armed_ is emptied, so later settling cannot close a capture
// that is now part of a recording.
std::unique_ptr<audio::ArmedCapture> DictationSession::take_armed_capture(const SessionLock&, const FnArm& arm) {
  if (!armed_ || armed_->arm != arm) return nullptr;
  std::unique_ptr<audio::ArmedCapture> capture = std::move(armed_->capture);
  armed_.reset();
  return capture;
}

std::optional<shortcuts::RunningRecording> DictationSession::finishable_recording_locked()
    QV_NO_THREAD_SAFETY_ANALYSIS {
  SessionLock lock(mutex_, SessionLock::Adopt{});
  if (!controller_.recording(lock, controller_.session)) return std::nullopt;
  return shortcuts::RunningRecording{controller_.session, controller_.assistant};
}

// Only stores the code; the page learns of it with the next broadcast, which is up to the caller.
void DictationSession::set_error_locked(const std::string& code) { snapshot_.error_code = code; }

void DictationSession::start_recording(shortcuts::StartRequest request) {
  StartArgs args;
  // Has to rebuild exactly the arm that arm_fn_locked handed out, because the armed capture is
  // matched by comparing the whole value.
  if (request.arm) args.arm = FnArm{request.arm->task, request.arm->session_id, request.arm->arm};
  args.assistant = request.mode == shortcuts::StartMode::VoiceAssistant;
  args.source = TargetSource::Given;
  args.target.emplace(std::move(request.target));
  // An assistant start carries no epoch, and is therefore refused as stale while a guide is open.
  if (!args.assistant) args.guide_epoch = request.input_epoch;
  try {
    start_recording_for_session(std::move(args));
  } catch (const std::exception& error) {
    if (request.mode != shortcuts::StartMode::VoiceAssistant) return;  // the Snapshot shows what it must
    // The start's own lock was released as the exception left it, so the mutex can be taken again
    // here.
    SessionLock lock(mutex_);
    snapshot_.error_code = failure_code(error);
    emit_locked(lock);
  }
}

void DictationSession::finalize_recording(std::uint64_t session_id) {
  try {
    finalize_recording(session_id, std::nullopt);
  } catch (const std::exception&) {
    // the Snapshot shows the stop's failure
  }
}

void DictationSession::cancel_recording(std::optional<std::uint64_t> task_id, bool escape) {
  cancel_recording_checked(task_id, escape);
}

void DictationSession::refreshed_snapshot() { (void)refreshed_snapshot_copy(); }

shortcuts::TextSession DictationSession::begin_text_capture() {
  text_processing::TextView view = begin_text_capture_view();
  return shortcuts::TextSession{view.session, std::move(view.source)};
}

void DictationSession::cancel_text_session(std::uint64_t session_id) { cancel_text_processing(session_id); }

// Returns at once without waiting for the request. The id and the instruction are copied, since
// the references passed in may be gone before the coroutine runs.
void DictationSession::process_text(const shortcuts::TextSession& session, const std::string& instruction) {
  runtime::spawn(executor_, [this, id = session.session_id, instruction]() -> asio::awaitable<void> {
    try {
      (void)co_await process_text_request(id, instruction);
    } catch (const std::exception&) {
      // the Snapshot shows the request's failure
    }
  });
}

// Unreadable settings give the built-in default target, so the caller always gets a usable value
// instead of an exception.
std::string DictationSession::translation_target() {
  try {
    return settings::dictation_settings(store_).translation_target;
  } catch (const std::exception&) { return settings::DictationSettings{}.translation_target; }
}

}  // namespace quorvel::session
