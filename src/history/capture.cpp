/*
 * Keeps a dictation's history row up to date from background work. start() queues the first write
 * and then the recording's write on the blocking pool; later writes and discards are coroutines
 * that first await StartOutcome and leave the store alone if no row was inserted. The finished_
 * flag lets one party claim the final outcome, while the cancelled flag in Shared is handed to
 * store work already under way. That work owns Shared and copies of the records, so it can outlive
 * the HistoryCapture that began it.
 */
#include "src/history/capture.hpp"

#include <array>
#include <utility>
#include <vector>

#include "base/failure.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "src/history/recordings.hpp"
#include "src/history/storage.hpp"
#include "src/runtime/blocking_pool.hpp"
#include "src/runtime/task.hpp"
#include "src/runtime/wait_slot.hpp"

namespace quorvel::history {

namespace asio = boost::asio;

// Whether the first write inserted the row: set once, awaited by any number of later steps. A
// start work that ends without setting it reads as "not written".
struct StartOutcome {
  Mutex mutex;
  std::optional<bool> written QV_GUARDED_BY(mutex);
  std::vector<runtime::detail::WaitHandle<bool>> waiters QV_GUARDED_BY(mutex);

  void set(bool value) {
    MutexLock lock(mutex);
    // The first value wins, which lets StartSender send false unconditionally from its destructor.
    if (written) return;
    written = value;
    for (auto& waiter : waiters) waiter->complete(value);
    waiters.clear();
  }

  asio::awaitable<bool> wait() {
    runtime::detail::WaitHandle<bool> waiter;
    {
      // The check and the registration share one lock, so set() can't run between them and leave
      // this waiter unnotified. The scope closes before the co_await, because a mutex must not
      // stay held while the coroutine is suspended.
      MutexLock lock(mutex);
      if (written) co_return *written;
      runtime::detail::drop_ended(waiters);
      waiter = runtime::detail::make_wait<bool>();
      waiters.push_back(waiter);
    }
    co_return co_await runtime::detail::wait_for(waiter, runtime::detail::Interruptible::no);
  }
};

// The fields a capture's background work shares; the work holds these, never the capture.
struct HistoryCapture::Shared {
  explicit Shared(Context context)
      : store(std::move(context.store)),
        runtime(std::move(context.runtime)),
        notifier(std::move(context.notifier)),
        hooks(std::move(context.hooks)) {}

  storage::LocalStore store;
  asio::any_io_executor runtime;
  ChangeNotifier notifier;
  RetainHooks hooks;
  // Set with release order by cancel() and read with acquire order; store functions receive it by
  // reference, so they can see a cancellation that comes after they started.
  std::atomic<bool> cancelled{false};
  StartOutcome outcome;
  mutable Mutex failure_mutex;
  std::optional<std::string> audio_failure QV_GUARDED_BY(failure_mutex);

  void notify(std::optional<std::string> code) const {
    // An empty notifier is allowed and simply means nobody listens.
    if (notifier) notifier(std::move(code));
  }
  void fail_with(std::string_view code) {
    MutexLock lock(failure_mutex);
    // A later failure replaces an earlier one.
    audio_failure = std::string(code);
  }
  std::optional<std::string> failure() const {
    MutexLock lock(failure_mutex);
    return audio_failure;
  }
};

namespace {

using Shared = HistoryCapture::Shared;

void warn_save_failure(std::string_view stage, std::string_view code) {
  log::warn("history_save_failure", {{"target", kCaptureLogTarget}, {"stage", stage}}, code);
}

// Sends "not written" unless the start work sent its result.
class StartSender {
 public:
  explicit StartSender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  StartSender(const StartSender&) = delete;
  // Does nothing after send(). If start_work leaves by an exception before sending, this releases
  // the waiting steps, which would otherwise stay suspended.
  ~StartSender() { shared_->outcome.set(false); }
  void send(bool written) { shared_->outcome.set(written); }

 private:
  std::shared_ptr<Shared> shared_;
};

// Settles a journal whose outcome history will not hold: failures are only ignored, the journal
// then stays as it is.
void settle_job(const std::optional<long_tasks::Job>& job, bool fail) {
  if (!job) return;
  try {
    if (fail) job->fail();
    else job->close();
  } catch (const std::exception&) {
    // the journal row stays for the recovery list
  }
}

// The first write: true when the row was inserted; false when refused by rule.
bool write_first(const Shared& shared, const HistoryRecord& base) {
  if (!base.recording) throw Failure("LOCAL_HISTORY_INVALID", "the record keeps no recording");
  // Held from here through the insertion, so the cancellation and permission checks are made under
  // the same lock as the write.
  const auto locked = shared.store.lock();
  if (shared.cancelled.load(std::memory_order_acquire)) return false;
  const Permission now = permission(locked);
  // The epoch must be the one the capture began with: a record stamped 4 is refused once the
  // permission reads 5, even if history is enabled.
  if (!now.enabled || now.epoch != base.recording->permission_epoch) return false;
  (void)owned_paths(shared.store.history_audio_dir(), base);
  return write_history_record(locked, base);
}

void start_work(const std::shared_ptr<Shared>& shared, const HistoryRecord& base,
                const std::shared_ptr<const protected_audio::ProtectedAudio>& audio) {
  StartSender sender(shared);
  bool written = false;
  try {
    written = write_first(*shared, base);
  } catch (const std::exception&) {
    // Recorded before the result is sent: update_after_start reads failure() as soon as it wakes,
    // and would otherwise close the job as if history had refused the row by rule.
    shared->fail_with(kSaveFailed);
    warn_save_failure("recording", kSaveFailed);
    shared->notify(std::string(kSaveFailed));
    sender.send(false);
    return;
  }
  // Sent before the recording is stored, so later steps wait for the row only and not for the
  // audio.
  sender.send(written);
  // A refusal by rule is silent: no failure code and no notification.
  if (!written) return;
  shared->notify(std::nullopt);
  // The row survives a failure here. The listener then gets two calls, one with the code and one
  // without.
  if (auto code = retain_recording(shared->store, base, *audio, shared->cancelled, shared->hooks)) {
    shared->fail_with(*code);
    shared->notify(std::move(code));
  }
  shared->notify(std::nullopt);
}

// Parameters are taken by value because the coroutine outlives the call that spawned it. The
// lambda below may capture by reference, since the frame stays alive while it is awaited.
asio::awaitable<void> discard_after_start(std::shared_ptr<Shared> shared, std::string id, std::string attempt_id) {
  if (!co_await shared->outcome.wait()) co_return;
  try {
    co_await runtime::spawn_blocking(
        [&] { discard_recording(shared->store, id, attempt_id, /*allow_pending=*/false); });
  } catch (const std::exception&) {
    // a row left marked "deleting" is removed by its writer or the next start
  }
  shared->notify(std::nullopt);
}

asio::awaitable<void> update_after_start(std::shared_ptr<Shared> shared, HistoryRecord base, HistoryRecord next,
                                         std::string phase_name, std::optional<long_tasks::Job> job) {
  if (!co_await shared->outcome.wait()) {
    // No row has two causes: a stored failure code means the write broke and the job is failed,
    // while no code means history refused the row and the job is closed.
    settle_job(job, shared->failure().has_value());
    co_return;
  }
  bool rewritten = false;
  try {
    rewritten = co_await runtime::spawn_blocking(
        [&] { return update_recording(shared->store, base, next, phase_name, shared->cancelled); });
  } catch (const std::exception&) {
    settle_job(job, true);
    shared->fail_with(kSaveFailed);
    warn_save_failure("result", kSaveFailed);
    shared->notify(std::string(kSaveFailed));
    co_return;
  }
  // Reached when the update was refused too, so the job is closed whether or not the row changed;
  // only a real change is announced.
  settle_job(job, false);
  if (rewritten) shared->notify(std::nullopt);
}

// Unlike update_after_start, it sends no notification and stores no failure code.
asio::awaitable<void> interrupt_after_start(std::shared_ptr<Shared> shared, HistoryRecord base, HistoryRecord next) {
  if (!co_await shared->outcome.wait()) co_return;
  try {
    (void)co_await runtime::spawn_blocking(
        [&] { return update_recording(shared->store, base, next, phase::kInterrupted, shared->cancelled); });
  } catch (const std::exception&) {
    // the exit goes on; the row stays in progress and is listed as interrupted at the next start
  }
}

asio::awaitable<void> nothing() { co_return; }

bool code_character(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

}  // namespace

std::string_view delivery_name(DeliveryKind kind) {
  switch (kind) {
    case DeliveryKind::NotAttempted: return "notAttempted";
    case DeliveryKind::Confirmed: return "confirmed";
    case DeliveryKind::Unconfirmed: return "unconfirmed";
    case DeliveryKind::Failed: return "failed";
  }
  // Reached only by a value outside the enumerators.
  return "failed";
}

HistoryCapture::HistoryCapture(HistoryRecord base, std::shared_ptr<Shared> shared)
    : base_(std::move(base)), shared_(std::move(shared)) {}

// Does nothing once an outcome was taken, since cancel() returns early. The catch is needed
// because an exception leaving a destructor ends the program.
HistoryCapture::~HistoryCapture() {
  try {
    cancel();
  } catch (const std::exception&) {
    // the runtime is gone; the next start lists the entry as interrupted
  }
}

std::shared_ptr<HistoryCapture> HistoryCapture::start(HistoryRecord record, Context context, std::uint64_t session_id,
                                                      std::int64_t history_epoch,
                                                      std::optional<styles::AppIdentity> target_application,
                                                      std::shared_ptr<const protected_audio::ProtectedAudio> audio,
                                                      std::uint64_t audio_bytes) {
  // Callers must expect null: the capture is then absent altogether, a case persist_delivery
  // handles.
  if (audio_bytes < kMinCaptureBytes || !audio) return nullptr;
  if (target_application) record.target_application = std::move(target_application);
  record.status = std::string(status::kProcessing);
  record.final_text.clear();
  record.recognition_text.reset();
  RecordingLifecycle lifecycle;
  lifecycle.task_id = std::to_string(session_id);
  // A fresh id for each capture; it goes into the asset name and later tells discard_recording
  // which attempt is meant.
  lifecycle.attempt_id = uuid::hyphenated(uuid::random_v4());
  lifecycle.permission_epoch = history_epoch;
  lifecycle.phase = std::string(phase::kAsr);
  lifecycle.asset_state = std::string(asset_state::kPending);
  lifecycle.asset_name = asset_name(record.id, lifecycle.attempt_id);
  // 32,000 bytes make one second, so 8,000 bytes give 250 ms. Multiplying first matters: 8,000 /
  // 32,000 in integers would be 0.
  lifecycle.duration_ms = audio_bytes * 1000 / 32'000;
  record.recording = std::move(lifecycle);

  auto shared = std::make_shared<Shared>(std::move(context));
  // The capture copies the record here, before the next statement moves it into the work.
  std::shared_ptr<HistoryCapture> capture(new HistoryCapture(record, shared));
  runtime::blocking_pool_of(shared->runtime).submit([shared, base = std::move(record), audio = std::move(audio)] {
    start_work(shared, base, audio);
  });
  return capture;
}

void HistoryCapture::cancel() {
  if (finished_.exchange(true)) return;
  // Raised before the discard is spawned, so a first write that has not yet checked the flag
  // inserts nothing.
  shared_->cancelled.store(true, std::memory_order_release);
  // Copies the ids instead of capturing this, as the destructor also comes through here and the
  // object is gone by the time the task runs.
  runtime::spawn(shared_->runtime, [shared = shared_, id = base_.id, attempt = base_.recording->attempt_id]() {
    return discard_after_start(shared, id, attempt);
  });
}

// Does not look at finished_: a caller storing a final outcome must win take_outcome() first, as
// complete_error and persist_delivery do.
void HistoryCapture::update_recovery(const HistoryRecord& next, std::string_view phase_name,
                                     std::optional<long_tasks::Job> job) {
  runtime::spawn(shared_->runtime, [shared = shared_, base = base_, next, phase = std::string(phase_name),
                                    job = std::move(job)]() mutable {
    return update_after_start(shared, std::move(base), std::move(next), std::move(phase), std::move(job));
  });
}

// Deliberately a plain function returning an awaitable, not a coroutine: the outcome is claimed
// and the recognised text read at the call, whereas a coroutine body would start only when
// awaited.
asio::awaitable<void> HistoryCapture::interrupt_and_wait() {
  if (finished_.exchange(true)) return nothing();
  HistoryRecord next = base_;
  next.recognition_text = recognized_text();
  next.status = std::string(status::kInterrupted);
  next.error_summary = std::string(kTaskInterrupted);
  return interrupt_after_start(shared_, base_, std::move(next));
}

bool HistoryCapture::interrupt_and_wait_blocking(std::chrono::milliseconds limit) {
  try {
    const auto write = runtime::spawn(shared_->runtime, interrupt_and_wait());
    // Giving up here ends the wait, not the write, which the runtime carries on.
    if (!write.finished_within(limit)) return false;
    write.join_blocking();
  } catch (const std::exception&) {
    // the runtime ended first; the exit goes on and the next start finds the entry in progress
  }
  return true;
}

void HistoryCapture::complete_error(std::string_view message) {
  if (!take_outcome()) return;
  HistoryRecord next = base_;
  next.recognition_text = recognized_text();
  // The phase is "failed" on both paths; only the status differs, so a dictation whose text was
  // recognised still shows that text.
  if (!next.recognition_text) {
    next.status = std::string(status::kFailed);
    next.error_summary = safe_error(message);
  } else {
    next.final_text = *next.recognition_text;
    next.status = std::string(status::kCompleted);
    next.processing_failure = safe_error(message);
  }
  update_recovery(next, phase::kFailed, std::nullopt);
}

// The atomic exchange returns the previous value, so of several racing callers exactly one sees
// false and wins.
bool HistoryCapture::take_outcome() { return !finished_.exchange(true); }
bool HistoryCapture::finished() const { return finished_.load(); }
bool HistoryCapture::cancelled() const { return shared_->cancelled.load(std::memory_order_acquire); }

// Locked because the text may be set on one thread while an interruption or error completion reads
// it on another.
void HistoryCapture::set_recognized_text(std::optional<std::string> text) {
  MutexLock lock(text_mutex_);
  recognized_text_ = std::move(text);
}

std::optional<std::string> HistoryCapture::recognized_text() const {
  MutexLock lock(text_mutex_);
  return recognized_text_;
}

std::optional<std::string> HistoryCapture::audio_failure_code() const { return shared_->failure(); }

void persist_delivery(HistoryRecord record, DeliveryKind kind, const std::shared_ptr<HistoryCapture>& capture,
                      std::optional<long_tasks::Job> job) {
  if (!capture) {
    settle_job(job, kind == DeliveryKind::Unconfirmed || kind == DeliveryKind::Failed);
    return;
  }
  if (!capture->take_outcome()) return;
  // The caller's record may lack the lifecycle or hold another; the base one carries the attempt
  // under which the row was first written.
  record.recording = capture->base_record().recording;
  if (record.recording) record.recording->delivery = std::string(delivery_name(kind));
  capture->update_recovery(record, phase::kCompleted, std::move(job));
}

DeliveryCompletion::DeliveryCompletion(HistoryRecord record, std::shared_ptr<HistoryCapture> capture,
                                       std::optional<long_tasks::Job> job)
    : record_(std::move(record)), capture_(std::move(capture)), job_(std::move(job)) {}

DeliveryCompletion::DeliveryCompletion(DeliveryCompletion&& other) noexcept
    : record_(std::move(other.record_)), capture_(std::move(other.capture_)), job_(std::move(other.job_)) {
  // Moving from an optional leaves it engaged, so without this reset the moved-from guard would
  // persist a second, "unconfirmed" delivery when destroyed.
  other.record_.reset();
}

DeliveryCompletion::~DeliveryCompletion() {
  if (!record_) return;
  try {
    persist_delivery(std::move(*record_), DeliveryKind::Unconfirmed, capture_, std::move(job_));
  } catch (const std::exception&) {
    // nothing more can be stored; the journal keeps the dictation as a recovery
  }
}

std::optional<HistoryRecord> DeliveryCompletion::take_record() {
  std::optional<HistoryRecord> taken = std::move(record_);
  // Resets for the same reason as the move constructor. The capture and the job stay in the guard,
  // so their accessors still work.
  record_.reset();
  return taken;
}

// "ASR_TIMEOUT: no answer" yields "ASR_TIMEOUT"; "Connection refused" yields the generic code,
// because its first token has lower-case letters. Free text from a message thus never reaches a
// record.
std::string safe_error(std::string_view message) {
  const std::size_t end = message.find_first_of("\n :");
  const std::string_view token = message.substr(0, end);
  // An empty token arises from an empty message or one that begins with a separator. A length of
  // exactly 96 still passes.
  if (token.empty() || token.size() > 96) return std::string(kActionFailed);
  for (char c : token)
    if (!code_character(c)) return std::string(kActionFailed);
  static constexpr std::array<std::string_view, 11> kPrefixes = {"ASR_",      "AI_",       "LONG_",    "TEXT_",
                                                                 "FILE_",     "LOCAL_",    "NETWORK_", "KEYCHAIN_",
                                                                 "PROVIDER_", "UPSTREAM_", "HISTORY_"};
  static constexpr std::array<std::string_view, 7> kCodes = {"EMPTY_RESULT",
                                                             "AUTH_EXPIRED",
                                                             "AUTH_REQUIRED",
                                                             "ACCOUNT_REQUIRED",
                                                             "MOBILE_V1_DISABLED",
                                                             "ANDROID_BETA_NOT_INVITED",
                                                             "MANAGED_AUDIO_QUOTA_EXHAUSTED"};
  // A prefix admits whatever code characters follow it, while the listed codes must match in full:
  // "AUTH_EXPIRED" passes, "AUTH_EXPIRED_2" becomes the generic code.
  for (auto prefix : kPrefixes)
    if (token.starts_with(prefix)) return std::string(token);
  for (auto code : kCodes)
    if (token == code) return std::string(token);
  return std::string(kActionFailed);
}

}  // namespace quorvel::history
