/*
 * Keeps the session's snapshot and tells the page, the overlay and the shortcuts about it. State
 * changes under one mutex, with a SessionLock passed along as proof that it is held, and
 * emit_locked then queues a copy of the snapshot for the main thread. Ending a session follows a
 * fixed order: the controller ends it and yields a Cleanup, the new stage is broadcast, and the
 * cleanup runs as a task on the executor. The condition variable settled_ serves both pending
 * cleanups and counted blocking work, so each waiter checks its own counter.
 */
#include "src/session/record.hpp"

#include "base/failure.hpp"
#include "base/log.hpp"
#include "src/diagnostics/trace.hpp"
#include "src/session/stop_codes.hpp"
#include "src/settings/store.hpp"
#include "src/shortcuts/published_input.hpp"

namespace quorvel::session {
namespace {

namespace asio = boost::asio;

// Empty text counts as blank too, because the search then finds nothing and returns npos.
bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

// The phase trace's end of a task, once the page was told of its last stage.
void trace_terminal(const Snapshot& snapshot, bool emitted) {
  namespace outcome = diagnostics::outcome;
  // Stays empty for a stage that ends no task, and then nothing is traced. Idle with task_version
  // 0 is such a case: no task was there to cancel.
  std::optional<std::uint8_t> result;
  if (snapshot.stage == kCompleted) result = emitted ? outcome::kComplete : outcome::kFailed;
  else if (snapshot.stage == kError) result = outcome::kFailed;
  else if (snapshot.stage == kIdle && snapshot.task_version != 0)
    result = emitted ? outcome::kCancelled : outcome::kFailed;
  if (result) diagnostics::task_event(snapshot.task_version, diagnostics::TaskPhase::UiTerminal, *result);
}

}  // namespace

std::string logged_code(const std::exception& error, std::string_view step, std::uint64_t session) {
  const std::string code = failure_code(error);
  const std::string id = std::to_string(session);
  log::warn("session_step_failure",
            {{"target", kSessionLogTarget}, {"step", step}, {"session", id}, {"detail", error.what()}}, code);
  return code;
}

// The hide callback holds its own copy of the presentation pointer instead of reaching through
// this record.
SessionRecord::SessionRecord(const SessionParts& parts)
    : controller(parts.snapshot, [presentation = parts.presentation] { presentation->capsule_hide(); }),
      snapshot(parts.snapshot),
      mutex_(parts.mutex),
      store_(parts.store),
      executor_(parts.executor),
      main_thread_(parts.main_thread),
      emit_(parts.emit),
      presentation_(parts.presentation),
      service_(parts.service),
      native_(parts.native) {}

// ---- the broadcast ---------------------------------------------------------------------------

bool SessionRecord::english_labels() const {
  try {
    // The match is exact: "en-GB" gives false just as an unreadable document does.
    return settings::dictation_settings(store_).ui_language == "en-US";
  } catch (const std::exception&) {
    return false;  // an unreadable document shows the Chinese labels
  }
}

void SessionRecord::emit_locked(const SessionLock&) {
  shortcuts::publish_snapshot(snapshot.stage < kError ? snapshot.stage : kError, snapshot.task_version,
                              snapshot.onboarding_input.has_value());
  // fetch_add returns the old value, so adding 1 gives this broadcast its own number. If 5 and 6
  // are both queued before the main thread runs, job 5 reads 6 and returns, and job 6 shows the
  // newer state. A skipped job also skips its terminal trace.
  const std::uint64_t carried = sequence_->fetch_add(1, std::memory_order_acq_rel) + 1;
  // Read here rather than in the job, which must not touch this record.
  const bool english = english_labels();
  try {
    // The job owns what it uses: it may run after the session is gone.
    main_thread_->post_main(
        [sequence = sequence_, presentation = presentation_, emit = emit_, shown = snapshot, carried, english] {
          if (sequence->load(std::memory_order_acquire) != carried) return;  // a newer broadcast exists
          presentation->tooltip(tooltip(shown.stage, english));
          presentation->overlay_state(overlay_state(shown), shown.task_version);
          bool emitted = true;
          try {
            emit(kStateEvent, to_json(shown));
          } catch (const std::exception& error) {
            // A failed emit does not end the job: the trace still runs, and a completed task is
            // then recorded as failed.
            emitted = false;
            log::warn("state_emit_failure", {{"target", kSessionLogTarget}}, failure_code(error));
          }
          trace_terminal(shown, emitted);
        });
  } catch (const std::exception&) {
    // a broadcast after the event loop stopped is dropped
  }
}

void SessionRecord::refresh_permissions(const SessionLock&) {
  snapshot.input_monitoring = native_->input_monitoring();
  snapshot.accessibility = native_->accessibility();
  switch (native_->microphone_status()) {
    case 1: snapshot.microphone = MicrophonePermission::Granted; break;
    case 2: snapshot.microphone = MicrophonePermission::Denied; break;
    default: snapshot.microphone = MicrophonePermission::Unknown; break;
  }
}

void SessionRecord::publish_account(const SessionLock&) {
  const account::PublishedAccount account = service_->published_account();
  snapshot.account_signed_in = account.signed_in;
  snapshot.account_display_name = account.display_name;
}

Snapshot SessionRecord::refreshed_snapshot_copy() {
  SessionLock lock(mutex_);
  refresh_permissions(lock);
  publish_account(lock);
  Snapshot copy = snapshot;
  try {
    // Emits directly on the calling thread and takes no sequence number, so a broadcast already
    // queued is not cancelled by this one.
    emit_(kStateEvent, to_json(copy));
  } catch (const std::exception&) {
    // the caller has the copy; the page hears the next broadcast
  }
  return copy;
}

// ---- the end -----------------------------------------------------------------------------------

std::string SessionRecord::fail_locked(const SessionLock& lock, std::string code) {
  // The code is copied, not moved, because the same string is returned to the caller.
  Cleanup cleanup = controller.end(lock, kError, code, false);
  emit_locked(lock);
  schedule_cleanup(std::move(cleanup));
  return code;
}

// Releases the caller's lock: it comes back unlocked, so session state must not be touched
// afterwards without locking again. The unlock comes before the cleanup is scheduled because the
// cleanup's guard takes the same mutex.
void SessionRecord::end_and_clean(SessionLock& lock, std::uint8_t outcome,
                                  std::optional<std::string> code) QV_NO_THREAD_SAFETY_ANALYSIS {
  Cleanup cleanup = controller.end(lock, outcome, std::move(code), false);
  emit_locked(lock);
  lock.unlock();
  schedule_cleanup(std::move(cleanup));
}

// Returns false and changes nothing when the session has moved on, a cleanup is pending, or the
// stage lies outside kRecording to kDelivering.
bool SessionRecord::complete_error(std::uint64_t id, std::string message) {
  SessionLock lock(mutex_);
  Controller& c = controller;
  std::shared_ptr<history::HistoryCapture> capture;
  std::optional<std::string> raw;
  if (c.session == id) {
    // Capture and raw text are taken before the controller ends the session, so the steps below do
    // not depend on what it still holds.
    capture = c.capture;
    if (c.job) raw = c.job->record().raw;
  }
  const std::uint8_t stage = snapshot.stage;
  if (c.session != id || c.cleanup_pending != 0 || stage < kRecording || stage > kDelivering) return false;
  if (capture) capture->complete_error(message);
  // The Snapshot carries the code only; a library's detail after it goes to the log line.
  const std::string code(leading_code(message));
  if (code != message)
    log::warn("session_failure_detail",
              {{"target", kSessionLogTarget}, {"session", std::to_string(id)}, {"detail", message}}, code);
  Cleanup cleanup = c.end(lock, kError, code, false);
  // The raw recognition stays for the capsule; the journal's text wins over the capture's.
  for (const auto& kept : {capture ? capture->recognized_text() : std::nullopt, raw}) {
    // A later text overwrites an earlier one, but a blank one is passed over: with "helo" from the
    // capture and "hello" from the journal, "hello" stays; with an empty journal text, "helo"
    // does. This runs before emit_locked so that the error broadcast carries the text.
    if (!kept || blank(*kept)) continue;
    snapshot.final_text = *kept;
    snapshot.result_version = id;
    c.retain_result(lock);
  }
  publish_account(lock);
  emit_locked(lock);
  lock.unlock();
  schedule_cleanup(std::move(cleanup));
  return true;
}

void SessionRecord::schedule_cleanup(Cleanup cleanup) { static_cast<void>(spawn_cleanup(std::move(cleanup), true)); }

runtime::Task<void> SessionRecord::spawn_cleanup(Cleanup cleanup, bool announce) {
  // The counter is settled by the frame's guard even when the runtime drops the task unrun.
  struct Settle {
    Settle(SessionRecord* owner, bool announce_end) : record(owner), announce(announce_end) {}
    Settle(const Settle&) = delete;
    Settle& operator=(const Settle&) = delete;
    // Settles one cleanup under the mutex, then wakes the waiters. The guard holds a plain
    // pointer, so the record must outlive its cleanup tasks.
    ~Settle() {
      SessionLock lock(record->mutex_);
      record->controller.cleanup_finished(lock);
      if (announce) record->emit_locked(lock);
      record->settled_.notify_all();
    }
    SessionRecord* record;
    bool announce;
  };
  return runtime::spawn(executor_,
                        [settle = std::make_shared<Settle>(this, announce),
                         cleanup = std::move(cleanup)]() mutable -> asio::awaitable<void> {
                          co_await Cleanup::run(std::move(cleanup));
                          // Settles as soon as the cleanup has run, without waiting for the frame
                          // to be destroyed.
                          settle.reset();
                        });
}

// For a caller that already holds the mutex; unlike the guard above, it broadcasts nothing.
void SessionRecord::cleanup_done(const SessionLock& lock) {
  controller.cleanup_finished(lock);
  settled_.notify_all();
}

bool SessionRecord::wait_settled(std::chrono::milliseconds limit) {
  SessionLock lock(mutex_);
  // The wait releases the mutex while it sleeps, which lets a guard lock it and lower the counter.
  // False means cleanups were still pending at the limit.
  return settled_.wait_for(lock.held(), limit, [&] { return controller.cleanup_pending == 0; });
}

// ---- blocking work -----------------------------------------------------------------------------

class SessionRecord::BlockingWork {
 public:
  explicit BlockingWork(SessionRecord* owner) : record_(owner) {}
  BlockingWork(const BlockingWork&) = delete;
  BlockingWork& operator=(const BlockingWork&) = delete;
  // Runs when the last shared copy goes and takes the mutex, so that copy must not be dropped
  // while the mutex is held.
  ~BlockingWork() {
    SessionLock lock(record_->mutex_);
    --record_->blocking_work_;
    record_->settled_.notify_all();
  }

 private:
  SessionRecord* record_;
};

// Does not look at exiting_ itself: a caller has to check exiting() under the same lock before
// counting new work.
std::shared_ptr<SessionRecord::BlockingWork> SessionRecord::count_blocking_work(const SessionLock& lock) {
  lock.proves(mutex_);
  ++blocking_work_;
  return std::make_shared<BlockingWork>(this);
}

bool SessionRecord::exiting(const SessionLock& lock) const {
  lock.proves(mutex_);
  return exiting_;
}

bool SessionRecord::begin_exit(SessionLock& lock, std::chrono::milliseconds limit) {
  lock.proves(mutex_);
  // Set before the wait, so work that checks exiting() during it sees the exit. The flag stays set
  // even when the limit passes and false is returned.
  exiting_ = true;
  return settled_.wait_for(lock.held(), limit, [&]() QV_REQUIRES(mutex_) { return blocking_work_ == 0; });
}

void SessionRecord::wait_blocking_work() {
  SessionLock lock(mutex_);
  // Has no time limit: it returns once the last token is gone.
  settled_.wait(lock.held(), [&]() QV_REQUIRES(mutex_) { return blocking_work_ == 0; });
}

}  // namespace quorvel::session
