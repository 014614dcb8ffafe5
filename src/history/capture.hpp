// The history capture of one dictation (`HistoryCapture`): from the stop of its recording until its
// outcome is known it keeps the dictation's history record in step with the session. It writes the
// record at once (phase "asr"), keeps the recording beside it, moves it to "text", and stores exactly
// one final outcome: the delivery ("completed"), the failure ("failed"), the interruption at exit
// ("interrupted"), or the discard of a cancelled session. Store work runs on the runtime's blocking
// pool and every waiting step is a task of the runtime, so no caller waits; all members are
// thread-safe. Every write obeys the history epoch, so a capture that outlives a history clear or a
// switch-off has its writes refused and keeps no recording. No failure here fails the dictation: it
// reaches the user through the change notifier and the audio failure code.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/mutex.hpp"
#include "src/history/record.hpp"
#include "src/history/retain.hpp"
#include "src/long_tasks/job.hpp"
#include "src/recordings/protected_audio.hpp"
#include "src/storage/local_store.hpp"
#include "src/styles/styles.hpp"

namespace quorvel::history {

// Recordings shorter than this (250 ms of 16 kHz mono 16-bit audio) get no history entry.
inline constexpr std::uint64_t kMinCaptureBytes = 8'000;
inline constexpr std::string_view kActionFailed = "HISTORY_ACTION_FAILED";
inline constexpr std::string_view kTargetChanged = "INSERTION_TARGET_CHANGED";

// Called with no code after each successful change of the entry and with the code after a failure,
// on a blocking-pool thread or a runtime worker (possibly two at once), never with the store mutex held.
using ChangeNotifier = std::function<void(std::optional<std::string>)>;

// Numbered as the session's delivery evidence.
enum class DeliveryKind : std::uint8_t { NotAttempted = 0, Confirmed = 1, Unconfirmed = 2, Failed = 3 };

// "notAttempted", "confirmed", "unconfirmed" or "failed".
std::string_view delivery_name(DeliveryKind kind);

struct StartOutcome;

class HistoryCapture {
 public:
  // Everything a capture writes with; the executor is the application's runtime, whose blocking
  // pool runs the store work. `hooks` let tests act in the middle of the recording's write.
  struct Context {
    storage::LocalStore store;
    boost::asio::any_io_executor runtime;
    ChangeNotifier notifier;
    RetainHooks hooks;
  };

  // Completes `record` (status "processing", empty final text, no recognised text, the target
  // application when known, a fresh lifecycle in phase "asr" with a pending asset) and starts its
  // first write and the recording's write on the blocking pool. None, and no entry, for a recording
  // of fewer than kMinCaptureBytes. Returns at once; call with the session mutex held if you like.
  static std::shared_ptr<HistoryCapture> start(HistoryRecord record, Context context, std::uint64_t session_id,
                                               std::int64_t history_epoch,
                                               std::optional<styles::AppIdentity> target_application,
                                               std::shared_ptr<const protected_audio::ProtectedAudio> audio,
                                               std::uint64_t audio_bytes);

  HistoryCapture(const HistoryCapture&) = delete;
  HistoryCapture& operator=(const HistoryCapture&) = delete;
  // The last reference going runs cancel(): a capture abandoned before any outcome discards its entry.
  // Drop every capture before its runtime is destroyed.
  ~HistoryCapture();

  // Takes the outcome (if no other did) and discards the entry once the first write has settled.
  void cancel();
  // Writes `next` with `phase_name` ("text", "completed" or "failed") once the first write has
  // settled, then ends the job (history holds the outcome, or refused it by rule) or fails it
  // (history failed to hold it). Without a row written only the job is settled. Returns at once.
  void update_recovery(const HistoryRecord& next, std::string_view phase_name, std::optional<long_tasks::Job> job);
  // Takes the outcome (if no other did) and writes phase "interrupted" with "HISTORY_TASK_INTERRUPTED";
  // completes when the write was done or refused. The exit path blocks its thread on it.
  // Await it on a runtime with a blocking pool.
  boost::asio::awaitable<void> interrupt_and_wait();
  // As interrupt_and_wait(), run on the capture's runtime, from a plain thread (never a runtime
  // worker): the exit path's form, waiting at most `limit` (the write goes on past it). A runtime
  // already shut down only ends the wait. False when the write had not finished within `limit`.
  bool interrupt_and_wait_blocking(std::chrono::milliseconds limit);
  // The error completion of a session that failed after its recording stopped: takes the outcome
  // (if no other did) and writes phase "failed": status "failed" with the safe error as summary when
  // nothing was recognised, else status "completed" with the recognised text as final text and the
  // safe error as processing failure. The job is not touched (the session failed it already).
  void complete_error(std::string_view message);

  // True for the caller that took the outcome; false when cancel, delivery, error completion or
  // interruption took it first.
  bool take_outcome();
  bool finished() const;
  bool cancelled() const;

  void set_recognized_text(std::optional<std::string> text);
  std::optional<std::string> recognized_text() const;
  // "HISTORY_SAVE_FAILED" or "LOCAL_HISTORY_AUDIO_SAVE_FAILED" after this capture's last failure.
  std::optional<std::string> audio_failure_code() const;
  // The record as first written; identifies the row and the attempt in every later write.
  const HistoryRecord& base_record() const { return base_; }

  struct Shared;

 private:
  HistoryCapture(HistoryRecord base, std::shared_ptr<Shared> shared);

  const HistoryRecord base_;
  std::shared_ptr<Shared> shared_;
  std::atomic<bool> finished_{false};
  mutable Mutex text_mutex_;
  std::optional<std::string> recognized_text_ QV_GUARDED_BY(text_mutex_);
};

// Stores a delivery's outcome. Without a capture (history off, or a recording too short) the job
// is ended after a delivery confirmed or not attempted and failed otherwise. With one that has not
// finished, the record is given the base lifecycle with `delivery` set and written in phase
// "completed"; the job is settled by that write. Never waits for the store with a capture.
void persist_delivery(HistoryRecord record, DeliveryKind kind, const std::shared_ptr<HistoryCapture>& capture,
                      std::optional<long_tasks::Job> job);

// The guard carried through the delivery of a dictation's text. Dropping it while it still holds
// its record persists the delivery as "unconfirmed". Move-only; not shared between threads.
class DeliveryCompletion {
 public:
  DeliveryCompletion(HistoryRecord record, std::shared_ptr<HistoryCapture> capture, std::optional<long_tasks::Job> job);
  DeliveryCompletion(DeliveryCompletion&& other) noexcept;
  DeliveryCompletion& operator=(DeliveryCompletion&&) = delete;
  DeliveryCompletion(const DeliveryCompletion&) = delete;
  ~DeliveryCompletion();

  // The record, taken out: the guard then persists nothing when dropped.
  std::optional<HistoryRecord> take_record();
  bool holds_record() const { return record_.has_value(); }
  const std::shared_ptr<HistoryCapture>& capture() const { return capture_; }
  const std::optional<long_tasks::Job>& job() const { return job_; }

 private:
  std::optional<HistoryRecord> record_;
  std::shared_ptr<HistoryCapture> capture_;
  std::optional<long_tasks::Job> job_;
};

// The filter through which every error code stored in a history record passes: the message's
// leading token when it is a code history may show, else "HISTORY_ACTION_FAILED".
std::string safe_error(std::string_view message);

}  // namespace quorvel::history
