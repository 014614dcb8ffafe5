// The dictation session: the controller behind the session mutex, the recording start with its
// checks, the session tasks that watch a recording, the recorder's events, the stop, the cancel,
// the end and its clean-up, and the broadcast of the Snapshot (the native input values published
// at once, the page event, tray tooltip and overlay state on the main thread, newest only). It is
// the session core of the native input path. Lock order: the local-data lock (tried), the store's
// lock (released again), the session mutex, then a journal's record lock, the shortcut and
// file-task mutexes briefly and the store's lock innermost. The start runs on its caller's thread
// with the session mutex held and never waits for the network; the tasks run on the runtime and
// lock only for their stale check and update. Failures throw quorvel::Failure whose message is
// only a code.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/any_io_executor.hpp>

#include "base/json.hpp"
#include "src/audio/recorder.hpp"
#include "src/history/actions.hpp"
#include "src/insertion/delivery.hpp"
#include "src/local_asr/local_asr.hpp"
#include "src/recordings/protected_audio.hpp"
#include "src/runtime/main_thread.hpp"
#include "src/session/controller.hpp"
#include "src/session/seams.hpp"
#include "src/session/snapshot.hpp"
#include "src/shortcuts/session_core.hpp"
#include "src/storage/local_data_lock.hpp"
#include "src/storage/local_store.hpp"

namespace quorvel::session {

inline constexpr std::string_view kStateEvent = "quorvel://mac-state";
// A failed start or finish of the guide's practice run: {"code","guideId"}.
inline constexpr std::string_view kGuideErrorEvent = "quorvel://onboarding-input-error";
// The target of the session's log lines.
inline constexpr std::string_view kSessionLogTarget = "quorvel_macos_lib::session";

// What a practice run needs: Accessibility, an effective key listener and the microphone granted.
bool practice_permissions(const Snapshot& snapshot);
// The guide's mode as the input path passes it (shortcuts::kGuideMode*).
std::uint8_t guide_mode_code(const std::optional<std::string>& mode);

// Emits a page event; may throw.
using EmitEvent = std::function<void(std::string_view event, const json::Ordered& payload)>;

struct SessionParts {
  Mutex& mutex;        // the session mutex
  Snapshot& snapshot;  // guarded by `mutex`
  storage::LocalStore store;
  storage::LocalDataLock& local_data_lock;
  const std::atomic<bool>& update_installing;
  std::function<bool()> file_task_busy;
  // Whether a shortcut capture is pending (takes the shortcut manager's mutex briefly).
  std::function<bool()> shortcut_capture_pending;
  std::shared_ptr<const ServiceState> service;
  std::shared_ptr<const local_asr::LocalAsr> local_asr;
  audio::RecorderEnvironment recorder;
  boost::asio::any_io_executor executor;
  std::shared_ptr<runtime::MainThread> main_thread;
  EmitEvent emit;
  std::shared_ptr<NativeChecks> native;
  std::shared_ptr<Presentation> presentation;
  std::shared_ptr<Recognition> recognition;
  std::shared_ptr<const TextRoutes> text_routes;
  std::shared_ptr<const SessionClock> clock;
  SessionTimings timings;
  // Lets tests act in the middle of a history recording's write.
  history::RetainHooks history_hooks;
};

// Where a start's insertion target comes from.
enum class TargetSource { CaptureNow, None, Given };

// Hands a re-transcription of a history recording to the file-task queue: the record, the settings,
// the vocabulary of the user's personalization and whether the user confirmed the billing; answers
// the queue's session number or throws its code.
using Retranscription = std::function<std::uint64_t(const history::HistoryRecord&, const settings::DictationSettings&,
                                                    const std::vector<personalization::VocabularyEvidence>&, bool)>;

struct StartArgs {
  std::optional<FnArm> arm;
  bool assistant = false;
  TargetSource source = TargetSource::None;
  std::optional<insertion::OwnedTarget> target;  // TargetSource::Given
  std::optional<std::uint64_t> guide_epoch;
  std::optional<std::uint64_t>* test_session_out = nullptr;
};

// How long each step of the application's exit waits for the session's work.
inline constexpr std::chrono::milliseconds kExitWaitLimit{3000};

class DictationSession final : public shortcuts::SessionCore {
 public:
  explicit DictationSession(SessionParts parts);
  // Runs shutdown(), then waits for the clean-ups still pending and for the session's work on the
  // blocking pool.
  ~DictationSession() override;
  DictationSession(const DictationSession&) = delete;
  DictationSession& operator=(const DictationSession&) = delete;

  // Runs the start checks and starts the recording. Returns normally also when the start was stale
  // or refused (nothing started); throws the check's or the failed start's code.
  void start_recording_for_session(StartArgs args);
  // Stops the recording of `expected` (any current one when absent); nothing when it is not the one
  // recording. `stream_failure` ends the session with that code instead of its result.
  void finalize_recording(std::optional<std::uint64_t> expected, std::optional<std::string> stream_failure);
  void cancel_recording_checked(std::optional<std::uint64_t> expected, bool recording_only);
  void handle_recorder_event(std::uint64_t session_id, audio::RecorderEvent event);

  // Fails a session after its stop with `message` (its error text): ends it, keeps the raw text the
  // recognition or the journal holds as the pending result. True when the session was current and
  // ended here. Takes the session mutex.
  bool complete_error(std::uint64_t session_id, std::string message);
  // Stores and logs the fallback decision while the session is finalizing; false when it is stale.
  bool note_asr_fallback(std::uint64_t session_id, AsrFallbackNote note);

  // The shared failure exit of a start after the reservation: ends with the code, broadcasts,
  // schedules the clean-up; answers the code.
  std::string fail_locked(const SessionLock& lock, std::string code) QV_REQUIRES(mutex_);
  void schedule_cleanup(Cleanup cleanup);
  // Runs `cleanup` on the runtime and then lowers the clean-up counter (broadcasting the Snapshot
  // when `announce`), also when the runtime drops the task unrun.
  runtime::Task<void> spawn_cleanup(Cleanup cleanup, bool announce);
  void emit_locked(const SessionLock& lock) QV_REQUIRES(mutex_);
  void refresh_permissions(const SessionLock& lock) QV_REQUIRES(mutex_);
  // The account fields of the snapshot from the session's service state.
  void publish_account(const SessionLock& lock) QV_REQUIRES(mutex_);
  // Refreshes the permission and account fields, emits the state event directly, answers a copy.
  Snapshot refreshed_snapshot_copy();

  // ---- AI text on a selection, a stored text or nothing (text_session.cpp)
  // Opens a text session on the frontmost application's selection.
  text_processing::TextView begin_text_capture_view();
  // Opens a text session on a history record ("history"), a file task's result ("file") or nothing ("new").
  text_processing::TextView begin_text_from_record(const std::string& kind, const std::string& id);
  // Runs the one AI request of the open text session `session_id` with the instruction.
  boost::asio::awaitable<text_processing::TextView> process_text_request(std::uint64_t session_id,
                                                                         std::string instruction);
  std::optional<text_processing::TextView> text_context();
  void cancel_text_processing(std::uint64_t session_id);

  // ---- history actions (history_action.cpp)
  // Runs `action` on the history record `id` again: a re-transcription goes to `retranscribe`; an
  // optimisation or a regeneration opens a text session whose task replaces the record's result
  // when it has not changed meanwhile. Answers the action's session number.
  std::uint64_t run_history_action(const std::string& id, history::HistoryAction action, bool billing_confirmed,
                                   const Retranscription& retranscribe);
  // Cancels the running optimisation or regeneration `session_id`; nothing for any other number.
  void cancel_history_action(std::uint64_t session_id);

  // ---- result insertion (text_session.cpp)
  // Inserts the accepted answer of the delivering session through a claim of its capsule notice.
  void deliver_text_preview(std::uint64_t session_id, bool capture_target);
  // The insertion itself, for the holder of the claim `revision`.
  void deliver_text_preview_claimed(std::uint64_t session_id, bool capture_target, std::uint64_t revision);
  // Pastes `text` into the remembered (or the focused) target and waits for its proof; the session
  // is left alone. Blocks: call it on the blocking pool.
  void insert_result(const std::string& text);

  // ---- capsule actions and pending results (capsule_actions.cpp)
  // Shows the accepted answer of the open text work as the assistant notice (lock held).
  void present_assistant(const SessionLock& lock) QV_REQUIRES(mutex_);
  // A capsule button: copy 1, discard or cancel 2, insert or replace 3, close 4. Blocks.
  void capsule_action(std::uint64_t id, std::uint64_t revision, std::uint8_t action);
  void copy_pending_result(std::uint64_t version);
  void restore_pending_result(std::uint64_t version);
  void discard_pending_result(std::uint64_t version);
  // Shows the capsule's notice again unless it is busy or terminal (lock held).
  void restore_notice_locked(const SessionLock& lock) QV_REQUIRES(mutex_);
  // Forgets the held results, hides the capsule and broadcasts; true when something was held.
  bool clear_local_results();
  bool clear_local_results_locked(const SessionLock& lock) QV_REQUIRES(mutex_);

  // ---- the onboarding guide and its practice run (guide.cpp)
  // The account gate's code, or none.
  std::optional<std::string> missing_account() const;
  // Enters the guide (mode none): the account, local data, then "SESSION_BUSY" while a file task
  // runs, a shortcut capture waits, an update installs or the controller refuses.
  GuideInput enter_onboarding_input();
  // A mode needs the account and the permissions as the Snapshot last showed them.
  void set_onboarding_input_mode(std::uint64_t guide_id, const std::optional<std::string>& mode);
  // Leaves the guide `guide_id`, cancelling its practice run when that still runs. Never fails.
  void leave_onboarding_input(std::uint64_t guide_id);
  // A practice run from the page in the guide's mode; answers its session id. The caller checked
  // the freshly refreshed permissions.
  std::uint64_t start_onboarding_test();
  void cancel_onboarding_test(std::uint64_t session_id);
  void dismiss_onboarding_test(std::uint64_t session_id);
  // Marks onboarding completed with the practice result of `session_id` and dismisses that result.
  // The caller checked the freshly refreshed permissions.
  void complete_onboarding_test(std::uint64_t session_id);
  // Tells the page that a start or finish of the guide failed, while its epoch is still current.
  void guide_failure(std::uint64_t input_epoch, std::uint64_t guide_id, const std::string& code);
  // Waits until the hold threads of the guide's presses so far have ended.
  void settle_hold_threads();

  // Waits until no ended session's clean-up is pending (generous limit); false on the time-out.
  bool wait_settled(std::chrono::milliseconds limit);

  // The session's share of the application's exit, from a plain thread (never a runtime worker), in
  // two parts that the exit runs around its other steps. Each wait is bounded by `limit`; what has
  // not finished by then goes on in the background and is awaited by the destructor. Both are safe
  // to run again.
  // First: no delivery starts any more; a delivery or a proof of arrival already under way finishes
  // (what it pasted is recorded as what it is); the history entry of a dictation still in progress
  // is marked interrupted and its write awaited.
  void interrupt_for_exit(std::chrono::milliseconds limit);
  // Last: the pending result is forgotten, the capsule hidden, resultNeedsAttention cleared and the
  // session ended as cancelled with its clean-up awaited; the clean-up counter is back where it was
  // once that clean-up ended. The Snapshot is not broadcast.
  void end_for_exit(std::chrono::milliseconds limit);
  // Both parts, one after the other.
  void shutdown(std::chrono::milliseconds limit);

  Controller& controller(const SessionLock&) { return controller_; }
  Mutex& session_mutex() QV_LOCK_RETURNED(mutex_) { return mutex_; }
  const storage::LocalStore& store() const { return store_; }
  std::uint64_t broadcasts_posted() const { return sequence_->load(std::memory_order_acquire); }

  // ---- shortcuts::SessionCore
  Mutex& mutex() override QV_LOCK_RETURNED(mutex_) { return mutex_; }
  std::uint64_t input_epoch_locked() override QV_REQUIRES(mutex_);
  std::optional<shortcuts::OnboardingGuide> onboarding_guide_locked() override QV_REQUIRES(mutex_);
  bool restore_pending_notice_locked() override QV_REQUIRES(mutex_);
  bool can_start_locked() override QV_REQUIRES(mutex_);
  std::optional<shortcuts::ArmToken> arm_fn_locked(std::chrono::steady_clock::time_point pressed) override
      QV_REQUIRES(mutex_);
  std::optional<std::uint64_t> release_fn_locked() override QV_REQUIRES(mutex_);
  void other_fn_key_locked() override QV_REQUIRES(mutex_);
  std::optional<shortcuts::RunningRecording> finishable_recording_locked() override QV_REQUIRES(mutex_);
  void set_error_locked(const std::string& code) override QV_REQUIRES(mutex_);
  void emit_locked() override QV_REQUIRES(mutex_);
  void start_recording(shortcuts::StartRequest request) override;
  void finalize_recording(std::uint64_t session_id) override;
  void cancel_recording(std::optional<std::uint64_t> task_id, bool escape) override;
  void refreshed_snapshot() override;
  void guide_fn_event(std::uint32_t kind, std::uint64_t input_epoch, const shortcuts::OnboardingGuide& guide,
                      std::uint64_t task, std::uint8_t stage_code) override;
  shortcuts::TextSession begin_text_capture() override;
  void cancel_text_session(std::uint64_t session_id) override;
  void process_text(const shortcuts::TextSession& session, const std::string& instruction) override;
  std::string translation_target() override;

 private:
  void start_after_reservation(const SessionLock& lock, std::uint64_t id, StartArgs& args,
                               const settings::DictationSettings& settings, bool history_enabled,
                               std::int64_t history_epoch, std::unique_ptr<audio::ArmedCapture> head)
      QV_REQUIRES(mutex_);
  // The microphone from the press on, for the arm it was opened for (session.cpp): opened at the
  // arm, handed to that arm's start, and dropped unheard as soon as that arm is no longer the
  // controller's (a tap, a stale arm, a new press, a cancel) or its start fails.
  void open_armed_capture(const SessionLock& lock, const FnArm& arm) QV_REQUIRES(mutex_);
  void settle_armed_capture(const SessionLock& lock) QV_REQUIRES(mutex_);
  std::unique_ptr<audio::ArmedCapture> take_armed_capture(const SessionLock& lock, const FnArm& arm)
      QV_REQUIRES(mutex_);
  void spawn_session_tasks(const SessionLock& lock, std::uint64_t id, LiveRecognition& live,
                           runtime::Receiver<audio::RecorderEvent> events,
                           std::chrono::steady_clock::time_point deadline) QV_REQUIRES(mutex_);
  boost::asio::awaitable<void> level_meter(std::uint64_t id);
  boost::asio::awaitable<void> failure_watcher(std::uint64_t id,
                                               runtime::WatchReceiver<std::optional<std::string>> failure);
  boost::asio::awaitable<void> partial_texts(std::uint64_t id, runtime::Receiver<PartialText> partials);
  boost::asio::awaitable<void> recorder_events(std::uint64_t id, runtime::Receiver<audio::RecorderEvent> events);
  boost::asio::awaitable<void> maximum_duration(std::uint64_t id, std::chrono::steady_clock::time_point deadline);
  // After the stop (pipeline.cpp): recognition's end or the fallback, the text stage and delivery.
  boost::asio::awaitable<void> process_recording(std::uint64_t id, std::optional<streaming::StreamingAsrSession> stream,
                                                 std::optional<providers::ProviderKeys> keys,
                                                 std::shared_ptr<const protected_audio::ProtectedAudio> recording);
  boost::asio::awaitable<std::optional<std::string>> recognise(std::uint64_t id,
                                                               std::optional<streaming::StreamingAsrSession> stream,
                                                               const std::optional<providers::ProviderKeys>& keys,
                                                               const protected_audio::ProtectedAudio& recording,
                                                               const settings::DictationSettings& settings,
                                                               const std::vector<std::string>& terms, bool has_job);
  // The voice assistant's request on the transcript (text_session.cpp).
  boost::asio::awaitable<void> assistant_request(std::uint64_t id, std::optional<providers::ProviderKeys> keys,
                                                 settings::DictationSettings settings, std::string transcript,
                                                 reference_context::Captured reference);
  void observe_text_delivery(std::uint64_t id, insertion::PendingInsertion pending);
  struct HistoryActionRun;
  boost::asio::awaitable<void> history_action_task(std::shared_ptr<const HistoryActionRun> run);
  // The end of an action's session: the record replaced (or its failure noted), the session ended,
  // the event sent. Nothing when the session is no longer the action's one in processing.
  void finish_history_action(const HistoryActionRun& run, std::optional<std::string> text,
                             const std::optional<history::HistoryRecord>& rerun, std::string failure);
  void save_assist_record(const history::HistoryRecord& record);
  struct Handover;
  void deliver(Handover handover);
  // Work on the blocking pool that reads the session (a delivery, a proof of arrival): counted
  // under the mutex while the guard lives, and waited for before the session goes.
  struct BlockingWork;
  std::shared_ptr<BlockingWork> count_blocking_work(const SessionLock& lock) QV_REQUIRES(mutex_);
  void observe_delivery(std::uint64_t id, insertion::PendingInsertion pending, history::DeliveryCompletion completion);
  // The history capture's change notifier for session `id`: the page hears every change, and a
  // failed write shows on that session's completed Snapshot when nothing else does.
  history::ChangeNotifier history_notifier(std::uint64_t id);
  void history_write_failed(std::uint64_t id, const std::string& code);
  struct Notices;
  static std::shared_ptr<Notices> make_notices(DictationSession* session);
  void forget_notices();
  // Stores the input epoch for the native layer (sequentially consistent, with the mutex held).
  void publish_input_epoch(const SessionLock& lock) QV_REQUIRES(mutex_);
  // The guide's practice start (after the hold, or on the toggle); a failure goes to guide_failure.
  void run_guide_start(StartArgs args, std::uint64_t guide_id);
  // The hold thread of a press in mode "fn": after 180 ms the start with the press's arm.
  void spawn_hold(StartArgs args, std::uint64_t guide_id);
  bool english_labels() const;
  void end_and_clean(SessionLock& lock, std::uint8_t outcome, std::optional<std::string> code) QV_REQUIRES(mutex_);

  Mutex& mutex_;
  Snapshot& snapshot_;
  Controller controller_;
  storage::LocalStore store_;
  storage::LocalDataLock& local_data_lock_;
  const std::atomic<bool>& update_installing_;
  std::function<bool()> file_task_busy_;
  std::function<bool()> shortcut_capture_pending_;
  std::shared_ptr<const ServiceState> service_;
  std::shared_ptr<const local_asr::LocalAsr> local_asr_;
  audio::RecorderEnvironment recorder_environment_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<runtime::MainThread> main_thread_;
  EmitEvent emit_;
  std::shared_ptr<NativeChecks> native_;
  std::shared_ptr<Presentation> presentation_;
  std::shared_ptr<Recognition> recognition_;
  std::shared_ptr<const TextRoutes> text_routes_;
  std::shared_ptr<const SessionClock> clock_;
  const SessionTimings timings_;
  const history::RetainHooks history_hooks_;

  std::shared_ptr<std::atomic<std::uint64_t>> sequence_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::condition_variable_any settled_;                    // with mutex_: a clean-up or a blocking work finished
  std::uint64_t blocking_work_ QV_GUARDED_BY(mutex_) = 0;  // deliveries and proofs of arrival under way
  bool exiting_ QV_GUARDED_BY(mutex_) = false;             // the exit began, no delivery starts
  std::shared_ptr<Notices> notices_;
  struct ArmedMicrophone {
    FnArm arm;
    std::unique_ptr<audio::ArmedCapture> capture;
  };
  struct HoldThread {
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  Mutex hold_mutex_;
  std::list<HoldThread> hold_threads_ QV_GUARDED_BY(hold_mutex_);
  // Last, so that the microphone is closed before anything else of the session goes.
  std::optional<ArmedMicrophone> armed_ QV_GUARDED_BY(mutex_);
};

}  // namespace quorvel::session
