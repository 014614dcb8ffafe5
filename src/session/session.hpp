// The dictation session: one object over the session's jobs, each in its own part (the record
// behind the session mutex with its broadcast and ends, the start checks, the recording, the stop
// pipeline and the delivery), and the session's other openings on top of them: AI text on a
// selection, history actions, the capsule's actions and the onboarding guide with its practice
// run. It is the session core of the native input path. Lock order: the local-data lock (tried),
// the store's lock (released again), the session mutex, then a journal's record lock, the shortcut
// and file-task mutexes briefly and the store's lock innermost. A start runs on its caller's thread
// with the session mutex held and never waits for the network; the tasks run on the runtime and
// lock only for their stale check and update. Failures throw quorvel::Failure whose message is
// only a code.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "src/history/actions.hpp"
#include "src/session/controller.hpp"
#include "src/session/delivery.hpp"
#include "src/session/pipeline.hpp"
#include "src/session/record.hpp"
#include "src/session/recording.hpp"
#include "src/session/seams.hpp"
#include "src/session/snapshot.hpp"
#include "src/session/start_checks.hpp"
#include "src/shortcuts/hold.hpp"
#include "src/shortcuts/session_core.hpp"

namespace quorvel::session {

// A failed start or finish of the guide's practice run: {"code","guideId"}.
inline constexpr std::string_view kGuideErrorEvent = "quorvel://onboarding-input-error";

// The guide's mode as the input path passes it (shortcuts::kGuideMode*).
std::uint8_t guide_mode_code(const std::optional<std::string>& mode);

// Hands a re-transcription of a history recording to the file-task queue: the record, the settings,
// the vocabulary of the user's personalization and whether the user confirmed the billing; answers
// the queue's session number or throws its code.
using Retranscription = std::function<std::uint64_t(const history::HistoryRecord&, const settings::DictationSettings&,
                                                    const std::vector<personalization::VocabularyEvidence>&, bool)>;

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

  // Fails a session after its stop with `message` (its error text): ends it, keeps the raw text the
  // recognition or the journal holds as the pending result. True when the session was current and
  // ended here. Takes the session mutex.
  bool complete_error(std::uint64_t session_id, std::string message);

  void emit_locked(const SessionLock& lock) QV_REQUIRES(mutex_);
  void refresh_permissions(const SessionLock& lock) QV_REQUIRES(mutex_);
  // The account fields of the snapshot from the session's service state.
  void publish_account(const SessionLock& lock) QV_REQUIRES(mutex_);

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
  // Pastes `text` into the remembered (or the focused) target and waits for its proof; the session
  // is left alone. Blocks: call it on the blocking pool.
  void insert_result(const std::string& text);

  // ---- capsule actions and pending results (capsule_actions.cpp)
  // A capsule button: copy 1, discard or cancel 2, insert or replace 3, close 4. Blocks.
  void capsule_action(std::uint64_t id, std::uint64_t revision, std::uint8_t action);
  void copy_pending_result(std::uint64_t version);
  void restore_pending_result(std::uint64_t version);
  void discard_pending_result(std::uint64_t version);
  // Forgets the held results, hides the capsule and broadcasts; true when something was held.
  bool clear_local_results();
  bool clear_local_results_locked(const SessionLock& lock) QV_REQUIRES(mutex_);

  // ---- the onboarding guide and its practice run (guide.cpp)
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
  // Waits until the holds of the guide's presses so far have run their start.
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
  // The clock the session's deadlines and the hold read.
  const std::shared_ptr<const runtime::Clock>& clock() const { return clock_; }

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
  // The reserved session `id` passed the checks before the reservation: the guide's practice id,
  // the committed hold and the history epoch, the checks on the reserved session, the recording.
  void start_reserved(const SessionLock& lock, std::uint64_t id, StartArgs& args,
                      const settings::DictationSettings& settings, const history::Permission& history,
                      std::unique_ptr<audio::ArmedCapture> head) QV_REQUIRES(mutex_);
  // The insertion of a text session's answer, for the holder of the capsule's claim `revision`.
  void deliver_text_preview_claimed(std::uint64_t session_id, bool capture_target, std::uint64_t revision);
  // Shows the accepted answer of the open text work as the assistant notice (capsule_actions.cpp).
  void present_assistant(const SessionLock& lock) QV_REQUIRES(mutex_);
  // Shows the capsule's notice again unless it is busy or terminal.
  void restore_notice_locked(const SessionLock& lock) QV_REQUIRES(mutex_);
  // Tells the page that a start or finish of the guide failed, while its epoch is still current.
  void guide_failure(std::uint64_t input_epoch, std::uint64_t guide_id, const std::string& code);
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
  // Stores the input epoch for the native layer (sequentially consistent, with the mutex held).
  void publish_input_epoch(const SessionLock& lock) QV_REQUIRES(mutex_);
  // The guide's practice start (after the hold, or on the toggle); a failure goes to guide_failure.
  void run_guide_start(StartArgs args, std::uint64_t guide_id);

  // The session's parts, and what the facade's own jobs (text sessions, history actions, the
  // capsule, the guide) reach besides them.
  SessionRecord record_;
  Mutex& mutex_;            // the record's
  Snapshot& snapshot_;      // the record's, guarded by `mutex_`
  Controller& controller_;  // the record's
  const storage::LocalStore store_;
  storage::LocalDataLock& local_data_lock_;
  const std::atomic<bool>& update_installing_;
  const std::shared_ptr<const ServiceState> service_;
  const boost::asio::any_io_executor executor_;
  const std::shared_ptr<NativeChecks> native_;
  const std::shared_ptr<Presentation> presentation_;
  const std::shared_ptr<const TextRoutes> text_routes_;
  const std::shared_ptr<const runtime::Clock> clock_;
  StartChecks checks_;
  Delivery delivery_;
  StopPipeline pipeline_;
  // The guide's presses in mode "fn" start their practice run after the hold.
  shortcuts::HoldTimers holds_;
  // Last, so that the press's microphone is closed before anything else of the session goes.
  Recording recording_;
};

}  // namespace quorvel::session
