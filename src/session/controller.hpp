// The one record of "the session" (`session::Controller`): the dictation that may run at a time,
// from the hold-key press to its end, with the fn-key gesture rules, the reservation of a new
// session, guide input, the end of a session and what the end hands to the clean-up (`Cleanup`).
// Every member that reads or changes the record takes a SessionLock, the proof that the session
// mutex is held; none of them waits, sleeps or calls the network. Cleanup::run runs with no lock.
#pragma once

#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/mutex.hpp"
#include "core/output_guard.hpp"
#include "src/audio/capture.hpp"
#include "src/audio/level_meter.hpp"
#include "src/audio/recorder.hpp"
#include "src/history/capture.hpp"
#include "src/insertion/owned_target.hpp"
#include "src/long_tasks/job.hpp"
#include "src/personalization/personalization.hpp"
#include "src/providers/keys.hpp"
#include "src/reference_context/capture_task.hpp"
#include "src/runtime/task.hpp"
#include "src/session/snapshot.hpp"
#include "src/settings/document.hpp"
#include "src/streaming/stream_session.hpp"
#include "src/text_processing/voice_assistant.hpp"

namespace quorvel::session {

// Proof that the session mutex is held. Made by locking it, or by adopting a hold the caller
// already has (then the hold stays with the caller when the proof ends).
// The compiler's thread-safety analysis knows it as a hold of the mutex for its scope.
class QV_SCOPED_CAPABILITY SessionLock {
 public:
  explicit SessionLock(Mutex& mutex) QV_ACQUIRE(mutex) : lock_(mutex) {}
  struct Adopt {};
  SessionLock(Mutex& mutex, Adopt) QV_REQUIRES(mutex) : lock_(mutex, std::adopt_lock), adopted_(true) {}
  ~SessionLock() QV_RELEASE() {
    if (adopted_) (void)lock_.release();
  }
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;
  // Releases the mutex before the end of the scope, and takes it again (a made lock only).
  void unlock() QV_RELEASE() { lock_.unlock(); }
  void relock() QV_ACQUIRE() { lock_.lock(); }
  bool owns() const noexcept { return lock_.owns_lock(); }
  // That this is a hold of `mutex`, for a member the analysis sees guarded by a reference to the
  // session mutex rather than by the mutex this proof was made for.
  void proves(const Mutex& mutex) const QV_ASSERT_CAPABILITY(mutex) {
    assert(lock_.mutex() == &mutex && lock_.owns_lock());
  }
  // For a condition_variable_any waiting on the session mutex.
  std::unique_lock<Mutex>& held() { return lock_; }

 private:
  std::unique_lock<Mutex> lock_;
  bool adopted_ = false;
};

using Instant = std::chrono::steady_clock::time_point;

struct FnArm {
  std::uint64_t input_epoch = 0;
  std::uint64_t session = 0;
  std::uint64_t token = 0;
  friend bool operator==(const FnArm&, const FnArm&) = default;
};

// What the result capsule shows (or showed), or a pending result the capsule can offer again.
struct CapsuleNotice {
  std::string body;
  std::uint64_t id = 0;
  std::uint64_t revision = 0;
  bool english = false;
  bool replace = false;
  bool primary_enabled = false;
  bool error = false;
  bool visible = false;
  std::uint8_t family = 0;  // 0 a recovery notice, 1 an assistant answer, 2 terminal
  std::uint8_t busy = 0;    // 0, or 1 copy, 2 discard or cancel, 3 insert or replace
  friend bool operator==(const CapsuleNotice&, const CapsuleNotice&) = default;
};

// The recovery notice of a session's result text.
CapsuleNotice recovery_notice(std::string body, std::uint64_t session, bool english, bool visible);
// The capsule's content object {"id","revision","family","body","english","replace","primaryEnabled",
// "error","busy","visible"}.
json::Ordered to_json(const CapsuleNotice& notice);

// Whether the whole recording was recognised again after the stream failed, and how that went.
struct AsrFallbackNote {
  bool attempted = false;
  std::optional<std::string> result_code;  // the fallback's failure, when it failed
  std::string stream_code;
  friend bool operator==(const AsrFallbackNote&, const AsrFallbackNote&) = default;
};

// One task of a session. A task that only waits for a deadline (the maximum duration, the meter's
// next tick) is aborted by the clean-up; the
// others end by themselves once the session is stale and its stream and recorder are gone (their
// channels close), so the clean-up never aborts a task in the moment it completes on its own.
struct SessionTask {
  runtime::Task<void> task;
  bool abort_on_cleanup = false;
};

// The resources an ended session leaves to be released with no lock held. Dropping it unrun
// releases them too (each one is an owner), so an aborted clean-up leaves nothing behind.
struct Cleanup {
  std::optional<streaming::StreamingAsrSession> stream;
  std::optional<streaming::StreamCancellation> cancellation;
  std::unique_ptr<audio::Capture> recorder;
  std::vector<SessionTask> tasks;
  std::optional<insertion::OwnedTarget> target;
  std::optional<insertion::OwnedTarget> result_target;

  // In order: abort the tasks that only wait for a deadline, stop the recognition, drop the
  // recorder (on the blocking pool) and
  // the stream, wait for the recognition task, wait for the tasks, release the targets. Never fails.
  static boost::asio::awaitable<void> run(Cleanup cleanup);
  // Whether run has anything to stop or wait for (the targets alone are released by destruction).
  bool needs_runtime() const { return stream || cancellation || recorder || !tasks.empty(); }
};

// An invariant of the record that did not hold. Asserted in debug builds; in release builds the
// caller logs it and fails the start with this code.
inline constexpr std::string_view kSessionStateInvalid = "SESSION_STATE_INVALID";

class Controller {
 public:
  // `hide_capsule` hides the result capsule (quick; called with the lock held).
  Controller(Snapshot& snapshot, std::function<void()> hide_capsule);
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Not starting, no stop in flight, no pending clean-up, no recorder, stream, cancellation,
  // target or task.
  bool idle(const SessionLock&) const;
  // idle() and the stage at rest (idle, completed or error).
  bool can_start(const SessionLock&) const;

  std::optional<FnArm> arm_fn(const SessionLock&, Instant now);
  // True when the released hold had become a recording that the caller now stops.
  bool release_fn(const SessionLock&);
  void other_fn_key(const SessionLock&);
  // (true, session) when Escape ends a committed hold's recording.
  std::pair<bool, std::uint64_t> escape_fn(const SessionLock&);
  bool arm_current(const SessionLock&, const FnArm& arm) const;
  // Drops an arm when idle or arming (the start check that refused it); the stage becomes idle.
  void disarm(const SessionLock&);

  std::optional<std::uint64_t> reserve_start(const SessionLock&, const std::optional<FnArm>& arm, Instant now);
  // Throws "ONBOARDING_INPUT_STALE" as the guide-input rules say.
  std::optional<std::uint64_t> reserve_input_start(const SessionLock&, const std::optional<FnArm>& arm,
                                                   std::optional<std::uint64_t> guide_epoch, Instant now);
  // Throws "SESSION_BUSY" unless nothing runs and no notice is active.
  GuideInput enter_guide(const SessionLock&);
  // Drops the arm (an arming stage returns to idle), the press time, the committed hold and the
  // hold's session, and moves the arm counter on.
  void reset_fn_input(const SessionLock&);
  // Sets the guide's practice mode ("fn", "dictation" or none): nothing when it already has that
  // mode, else "SESSION_BUSY" unless can_start, then the Fn input reset and the epoch moved on.
  // Throws "ONBOARDING_INPUT_STALE" unless the guide `guide_id` is active.
  void set_guide_mode(const SessionLock&, std::uint64_t guide_id, const std::optional<std::string>& mode);
  // Leaves the guide `guide_id` (nothing when another or none is active): the Fn input reset, the
  // epoch moved on and the guide gone; a practice result no longer running is dismissed. Answers
  // the practice session still running (which the caller cancels), if any.
  std::optional<std::uint64_t> leave_guide(const SessionLock&, std::uint64_t guide_id);
  // The practice run `session_id` is the one the Snapshot shows, completed with a non-blank text.
  bool practice_result_available(const SessionLock&, std::uint64_t session_id) const;
  // Forgets the practice result of `session_id` (nothing when it is not the practice run).
  void dismiss_practice_result(const SessionLock&, std::uint64_t session_id);
  // The practice run is the controller's current session.
  bool practice_current(const SessionLock&) const;

  // Installs a started recording (stage recording). Throws kSessionStateInvalid (asserted in debug)
  // unless `session_id` is the reserved session, `starting` is set and no recorder is installed;
  // nothing is taken from the arguments then.
  void install_capture(const SessionLock&, std::uint64_t session_id, std::unique_ptr<audio::Capture>& recorder,
                       std::optional<streaming::StreamingAsrSession>& stream,
                       std::optional<insertion::OwnedTarget>& target);

  // Ends the session with outcome 0 (cancelled), 6 (completed) or 7 (error).
  Cleanup end(const SessionLock&, std::uint8_t outcome, std::optional<std::string> error_code, bool keep_target);
  // One clean-up finished. A counter already at 0 is an invariant breach: asserted in debug builds,
  // left at 0 and answered false in release builds.
  bool cleanup_finished(const SessionLock&);

  // The session tasks' stale check: still this session, recording, recorder installed, no stop in
  // flight, no clean-up pending.
  bool recording(const SessionLock&, std::uint64_t session_id) const;
  // `session_id` is the session, no clean-up is pending and no stop is in flight.
  bool current(const SessionLock&, std::uint64_t session_id) const;
  // current() and the stage is `stage`.
  bool current_in(const SessionLock&, std::uint64_t session_id, std::uint8_t stage) const;

  // Whether a delivering session may paste into another application (not the onboarding test run).
  bool native_delivery_allowed(const SessionLock&, std::uint64_t session_id) const;
  // Completes a delivering session with `text` (inserted: proven in place); moves the frozen target to
  // the result target and keeps the result. Nothing when the session is not current and delivering.
  std::optional<Cleanup> succeed(const SessionLock&, std::uint64_t session_id, std::string text, bool inserted);
  // Keeps the Snapshot's non-blank final text as the pending result the capsule can offer.
  void retain_result(const SessionLock&);
  bool busy_for_recovery_delete(const SessionLock&) const;

  // Opens an AI text session on `source` (stage processing): the new session id, or none when the
  // controller refuses (not normal input, or not free for a new session); a refused target is released.
  std::optional<std::uint64_t> begin_text(const SessionLock&, std::string source,
                                          std::optional<insertion::OwnedTarget> given,
                                          std::optional<insertion::Selection> selection, Instant now);
  // The page's view of the open text session; none without one.
  std::optional<text_processing::TextView> text_view(const SessionLock&) const;
  // Takes a requested session's answer (processing to delivering); false when the session moved on.
  bool accept_text_result(const SessionLock&, std::uint64_t session_id, text_processing::TextResult result);
  // Drops the retained result of `version` ("RESULT_STALE" when it is not the one held).
  void discard_result(const SessionLock&, std::uint64_t version);
  // Forgets every result held for the page and the capsule; true when something was held.
  bool clear_local_results(const SessionLock&);
  // Normal input (no onboarding guide's input mode holds the keys).
  bool normal_input(const SessionLock&) const;

  Snapshot& snapshot(const SessionLock&) { return snapshot_; }
  const Snapshot& snapshot(const SessionLock&) const { return snapshot_; }

  // ---- the record (read and written only with the session mutex held) ----
  std::optional<std::int64_t> history_epoch;
  std::optional<std::uint64_t> history_action;
  std::optional<FnArm> arm;
  std::optional<std::uint64_t> hold_session;
  std::optional<std::uint64_t> stopping;
  std::optional<streaming::StreamingAsrSession> stream;
  std::optional<insertion::OwnedTarget> target;
  std::optional<insertion::OwnedTarget> result_target;
  settings::DictationSettings settings;
  std::vector<SessionTask> tasks;
  std::optional<CapsuleNotice> capsule;
  std::optional<CapsuleNotice> retained;
  // The voice assistant's selection read at the start, and the open AI text work.
  std::optional<insertion::Selection> selection;
  std::optional<text_processing::TextWork> text;
  std::optional<Instant> pressed_at;
  std::uint64_t arm_token = 0;
  bool hold_committed = false;
  std::optional<long_tasks::Job> job;
  std::unique_ptr<audio::Capture> recorder;
  std::shared_ptr<const audio::LevelCell> level;
  std::optional<streaming::StreamCancellation> cancellation;
  std::uint64_t session = 0;
  std::uint64_t input_epoch = 0;
  std::uint64_t cleanup_pending = 0;
  bool assistant = false;
  bool starting = false;
  // What the recording's start took for the processing after the stop.
  std::optional<providers::ProviderKeys> keys;  // the keys of its providers' requests
  personalization::Personalization personalization;
  std::vector<std::string> canonical_terms;
  std::optional<styles::AppIdentity> app;
  std::optional<reference_context::CaptureTask> reference;
  reference_context::CaptureCanceller reference_cancel;
  std::optional<AsrFallbackNote> asr_fallback;
  // The history entry of the last stopped dictation (none under 250 ms or with history off).
  std::shared_ptr<history::HistoryCapture> capture;
  std::optional<murmelin_core::MobileDictationResponse> processing_result;

 private:
  void drop_arm_and_advance();

  Snapshot& snapshot_;
  std::function<void()> hide_capsule_;
};

}  // namespace quorvel::session
