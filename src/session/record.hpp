// The session as each of its jobs sees it: the one Controller and its Snapshot behind the session
// mutex, the broadcast of the Snapshot (the native input values published at once; the page event,
// tray tooltip and overlay state on the main thread, newest only), the end of a session with its
// clean-up run on the runtime, and the count of blocking work (a delivery, a proof of arrival) that
// reads the session and that the exit waits for. Members that take a SessionLock run with the
// session mutex held; the others take it themselves and must be called without it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/mutex.hpp"
#include "src/runtime/task.hpp"
#include "src/session/controller.hpp"
#include "src/session/seams.hpp"
#include "src/session/snapshot.hpp"

namespace quorvel::session {

inline constexpr std::string_view kStateEvent = "quorvel://mac-state";
// The target of the session's log lines.
inline constexpr std::string_view kSessionLogTarget = "quorvel_macos_lib::session";

// The code of a failure, never its detail: the detail goes to a log line naming the step.
std::string logged_code(const std::exception& error, std::string_view step, std::uint64_t session);

class SessionRecord {
 public:
  explicit SessionRecord(const SessionParts& parts);
  SessionRecord(const SessionRecord&) = delete;
  SessionRecord& operator=(const SessionRecord&) = delete;

  Mutex& mutex() QV_LOCK_RETURNED(mutex_) { return mutex_; }
  // Emits a page event; may throw.
  const EmitEvent& emit() const { return emit_; }

  // ---- the broadcast
  void emit_locked(const SessionLock& lock);
  void refresh_permissions(const SessionLock& lock);
  // The account fields of the Snapshot from the service's state.
  void publish_account(const SessionLock& lock);
  // Refreshes the permission and account fields, emits the state event directly, answers a copy.
  Snapshot refreshed_snapshot_copy();
  std::uint64_t broadcasts_posted() const { return sequence_->load(std::memory_order_acquire); }

  // ---- the end
  // The shared failure exit of a start after the reservation: ends with the code, broadcasts,
  // schedules the clean-up; answers the code.
  std::string fail_locked(const SessionLock& lock, std::string code);
  // Ends the session with `outcome` and `code`, broadcasts, lets the mutex go and schedules the clean-up.
  void end_and_clean(SessionLock& lock, std::uint8_t outcome, std::optional<std::string> code);
  // Fails a session after its stop with `message` (its error text): ends it, keeps the raw text the
  // recognition or the journal holds as the pending result. True when the session was current and
  // ended here.
  bool complete_error(std::uint64_t session_id, std::string message);
  void schedule_cleanup(Cleanup cleanup);
  // Runs `cleanup` on the runtime and then lowers the clean-up counter (broadcasting the Snapshot
  // when `announce`), also when the runtime drops the task unrun.
  runtime::Task<void> spawn_cleanup(Cleanup cleanup, bool announce);
  // The last end's clean-up that needed no runtime is done.
  void cleanup_done(const SessionLock& lock);
  // Waits until no ended session's clean-up is pending; false on the time-out.
  bool wait_settled(std::chrono::milliseconds limit);

  // ---- blocking work that reads the session
  // Counted under the mutex while the guard lives, and waited for before the session goes.
  class BlockingWork;
  std::shared_ptr<BlockingWork> count_blocking_work(const SessionLock& lock);
  // No delivery starts once the exit began.
  bool exiting(const SessionLock& lock) const;
  // Begins the exit and waits up to `limit` for the blocking work under way; false when some still runs.
  bool begin_exit(SessionLock& lock, std::chrono::milliseconds limit);
  // Waits for every blocking work, however long it takes.
  void wait_blocking_work();

  Controller controller;  // read and changed with the session mutex held
  Snapshot& snapshot;     // guarded by the session mutex

 private:
  bool english_labels() const;

  Mutex& mutex_;
  const storage::LocalStore store_;
  const boost::asio::any_io_executor executor_;
  const std::shared_ptr<runtime::MainThread> main_thread_;
  const EmitEvent emit_;
  const std::shared_ptr<Presentation> presentation_;
  const std::shared_ptr<const ServiceState> service_;
  const std::shared_ptr<NativeChecks> native_;

  const std::shared_ptr<std::atomic<std::uint64_t>> sequence_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::condition_variable_any settled_;                    // with mutex_: a clean-up or a blocking work finished
  std::uint64_t blocking_work_ QV_GUARDED_BY(mutex_) = 0;  // deliveries and proofs of arrival under way
  bool exiting_ QV_GUARDED_BY(mutex_) = false;             // the exit began, no delivery starts
};

}  // namespace quorvel::session
