/*
 * Takes a finished dictation result from processing to its end: paste it into the target, record
 * it in the history and complete the session. One session lock covers the stage check, the paste
 * and the completion, so the record cannot change between them; the clean-up is scheduled after
 * the lock is released. A paste that was dispatched is watched afterwards on the blocking pool,
 * and its history entry waits for that answer, while other outcomes are recorded at once. The late
 * answer may raise the snapshot's evidence from unconfirmed to confirmed, but only while that same
 * result is still the one shown.
 */
#include "src/session/delivery.hpp"

#include "base/failure.hpp"
#include "base/log.hpp"
#include "native/qv.h"
#include "src/diagnostics/trace.hpp"
#include "src/history/record.hpp"
#include "src/recognition/route.hpp"
#include "src/runtime/blocking_pool.hpp"

namespace quorvel::session {
namespace {

// The phase trace's end of the delivery and its decision line; with no insertion dispatched no
// observation follows, so the decision is final.
void trace_delivery(std::uint64_t id, bool attempted, DeliveryEvidence kind, bool dispatched) {
  // The cast carries the bare number across, so both enums must number their values alike.
  // record_outcome relies on the same for history::DeliveryKind.
  const auto evidence = static_cast<diagnostics::DeliveryEvidence>(kind);
  const std::uint8_t result = kind == DeliveryEvidence::Confirmed     ? diagnostics::outcome::kComplete
                              : kind == DeliveryEvidence::Unconfirmed ? diagnostics::outcome::kUnconfirmed
                                                                      : diagnostics::outcome::kFailed;
  diagnostics::task_event(id, diagnostics::TaskPhase::Delivery, result);
  std::optional<diagnostics::DeliveryMethod> method;
  if (attempted)  // text reaches the target through the clipboard and the paste key
    method = kind == DeliveryEvidence::Confirmed ? diagnostics::DeliveryMethod::PasteboardVerified
                                                 : diagnostics::DeliveryMethod::Pasteboard;
  diagnostics::delivery_decision(id, attempted, method, evidence, !dispatched);
}

// Statuses 1 and 3 count as proof that the text is in place, and observe repeats that pair. A
// status not listed here becomes Failed, so a new one needs its own case if it means anything
// else.
DeliveryEvidence evidence_of(std::uint8_t status) {
  switch (status) {
    case 0:
    case 2: return DeliveryEvidence::Unconfirmed;
    case 1:
    case 3: return DeliveryEvidence::Confirmed;
    case insertion::PendingInsertion::kNotAllowed: return DeliveryEvidence::NotAttempted;
    default: return DeliveryEvidence::Failed;
  }
}

// The history record of the delivered dictation.
history::HistoryRecord delivered_record(const Handover& handover) {
  // The stream's code is noted only when the fallback recognition ran and succeeded. With
  // attempted true and a result_code present, the field stays unset.
  history::SessionOutcome outcome;
  if (handover.fallback && handover.fallback->attempted && !handover.fallback->result_code)
    outcome.asr_fallback_code = handover.fallback->stream_code;
  outcome.text_result = handover.result.response;
  history::HistoryRecord record = history::HistoryRecord::capture(handover.transcript, handover.result.text,
                                                                  handover.settings, handover.result.style, outcome);
  record.target_application = handover.app;
  record.style_resolution = handover.result.resolution;
  return record;
}

}  // namespace

// The caller's hold is let go and taken again in the loop, which the analysis cannot follow.
void wait_insertion_slot(SessionLock& lock) QV_NO_THREAD_SAFETY_ANALYSIS {
  // The slot is asked for again after each wait, because it can be taken between the wake-up and
  // the relock. The session may also have changed while the lock was open, so whatever the caller
  // checked before this call no longer counts.
  while (!qv_insertion_slot_available()) {
    lock.unlock();
    qv_wait_insertion_slot();
    lock.relock();
  }
}

Delivery::Delivery(const SessionParts& parts, SessionRecord& record)
    : record_(record),
      mutex_(parts.mutex),
      executor_(parts.executor),
      presentation_(parts.presentation),
      service_(parts.service) {}

// The wait for the slot comes first because it opens the lock; enter_delivering then checks the
// session afresh, and from there the hold lasts until the completed state has been emitted.
void Delivery::deliver(Handover handover) {
  const std::uint64_t id = handover.id;
  SessionLock lock(mutex_);
  if (handover.settings.auto_paste && record_.controller.target) wait_insertion_slot(lock);
  if (!enter_delivering(lock, handover)) return;
  insertion::delivery_trace_stage(id, "beforeDelivery");
  diagnostics::task_event(id, diagnostics::TaskPhase::Delivery, diagnostics::outcome::kStart);
  Pasted pasted = paste(lock, handover);
  std::optional<history::DeliveryCompletion> completion = record_outcome(handover, pasted);
  std::optional<Cleanup> cleanup = complete(lock, handover, pasted);
  if (!cleanup) return;
  record_.emit_locked(lock);
  lock.unlock();
  record_.schedule_cleanup(std::move(*cleanup));
  if (completion) observe(id, std::move(pasted.pending), std::move(*completion));
}

bool Delivery::enter_delivering(SessionLock& lock, const Handover& handover) {
  const std::uint64_t id = handover.id;
  Controller& c = record_.controller;
  // Nothing is pasted once the exit began.
  if (record_.exiting(lock) || !c.current_in(lock, id, kProcessing)) return false;
  // The stage must be delivering before complete runs, since Controller::succeed does nothing in
  // another stage.
  record_.snapshot.stage = kDelivering;
  if (handover.result.response) {
    c.processing_result = handover.result.response;
    log::info("ai_processing_result",
              {{"target", kSessionLogTarget}, {"stage", "processing"}, {"session", std::to_string(id)}});
  }
  record_.publish_account(lock);
  record_.emit_locked(lock);
  if (!handover.job) return true;
  try {
    // The job gets the text and the claim before anything is pasted. If either call throws, the
    // session ends in an error and the target is left untouched.
    handover.job->update([&](long_tasks::Record& row) { row.text_outputs = {handover.result.text}; });
    handover.job->claim_delivery();
  } catch (const std::exception& error) {
    log::warn("long_task_delivery_failure", {{"target", kSessionLogTarget}, {"session", std::to_string(id)}},
              failure_code(error));
    // complete_error is called without the hold, so on this path deliver gets false back with the
    // lock already released and must not touch the record again.
    lock.unlock();
    record_.complete_error(id, "LONG_TASK_SAVE_FAILED");
    return false;
  }
  return true;
}

Delivery::Pasted Delivery::paste(const SessionLock& lock, const Handover& handover) {
  const std::uint64_t id = handover.id;
  const Controller& c = record_.controller;
  const settings::DictationSettings& settings = handover.settings;
  // A route off the service may always insert directly; a route on it needs the service's consent
  // as well.
  const bool direct = !recognition::on_service(recognition::route_of(settings)) || service_->direct_insertion_enabled();
  const bool enabled = settings.auto_paste && c.native_delivery_allowed(lock, id) && c.target && direct;
  Pasted pasted;
  // The call is made even when pasting is not enabled, and the next line then replaces its status.
  // With auto_paste off, enabled is false, the status becomes kNotAllowed, the evidence
  // NotAttempted, and the trace reports a failed delivery with no method.
  pasted.pending = insertion::insert_into_target(enabled, c.target ? &*c.target : nullptr, handover.result.text,
                                                 settings.restore_clipboard);
  pasted.status = enabled ? pasted.pending.status() : insertion::PendingInsertion::kNotAllowed;
  pasted.evidence = evidence_of(pasted.status);
  insertion::delivery_trace_stage(id, "afterDelivery");
  trace_delivery(id, enabled, pasted.evidence, pasted.dispatched());
  return pasted;
}

std::optional<history::DeliveryCompletion> Delivery::record_outcome(const Handover& handover, const Pasted& pasted) {
  history::HistoryRecord record = delivered_record(handover);
  // A dispatched paste has no final answer yet, so the record travels on in the completion and
  // observe writes it.
  if (pasted.dispatched()) return history::DeliveryCompletion(std::move(record), handover.capture, handover.job);
  history::persist_delivery(std::move(record), static_cast<history::DeliveryKind>(pasted.evidence), handover.capture,
                            handover.job);
  return std::nullopt;
}

// Requires the session to be current and delivering; otherwise succeed answers none and the
// snapshot is left alone. Only confirmed evidence counts as inserted.
std::optional<Cleanup> Delivery::complete(const SessionLock& lock, const Handover& handover, const Pasted& pasted) {
  const std::uint64_t id = handover.id;
  const DeliveryEvidence kind = pasted.evidence;
  Controller& c = record_.controller;
  Snapshot& snapshot = record_.snapshot;
  std::optional<Cleanup> cleanup = c.succeed(lock, id, handover.result.text, kind == DeliveryEvidence::Confirmed);
  if (!cleanup) return std::nullopt;
  snapshot.delivery_evidence = kind;
  if (kind == DeliveryEvidence::NotAttempted) snapshot.error_code.reset();
  // observe compares this version with its own id to tell whether the result is still the one
  // shown.
  snapshot.result_version = id;
  c.retain_result(lock);
  // An audio failure fills the code only when none is set, while a failed paste, handled next,
  // overwrites whatever is there. With both, the user sees the paste's refusal code.
  if (!snapshot.error_code && handover.capture) {
    if (auto failed = handover.capture->audio_failure_code()) snapshot.error_code = std::move(failed);
  }
  if (kind == DeliveryEvidence::Failed) snapshot.error_code = std::string(insertion::refusal_code(pasted.status));

  // A confirmed paste or the onboarding test run gets no recovery notice. An unconfirmed one keeps
  // a hidden notice that is not sent to the capsule; a failed or unattempted one is shown at once.
  if (snapshot.onboarding_test_session != id && kind != DeliveryEvidence::Confirmed) {
    const bool visible = kind != DeliveryEvidence::Unconfirmed;
    c.capsule =
        recovery_notice(snapshot.final_text.value_or(""), id, handover.settings.ui_language == "en-US", visible);
    if (visible) presentation_->capsule_update(json::write(to_json(*c.capsule)));
  }
  return cleanup;
}

void Delivery::observe(std::uint64_t id, insertion::PendingInsertion pending, history::DeliveryCompletion completion) {
  // A job dropped unrun releases the observation and records the delivery as unconfirmed (both
  // are owners).
  struct Observation {
    insertion::PendingInsertion pending;
    history::DeliveryCompletion completion;
  };
  auto observation = std::make_shared<Observation>(Observation{std::move(pending), std::move(completion)});
  std::shared_ptr<SessionRecord::BlockingWork> work;
  {
    SessionLock lock(mutex_);
    // Taken before the job is submitted and held by its closure, so the work is counted from
    // before it is queued until the closure is gone.
    work = record_.count_blocking_work(lock);
  }
  // The closure uses this, so the Delivery and its record must outlive the job.
  runtime::blocking_pool_of(executor_).submit([this, id, observation, work] {
    insertion::PendingInsertion& pending = observation->pending;
    const std::uint8_t status = pending.status();
    // Runs without the session lock, which is taken only once the answer is known.
    const bool confirmed = pending.dispatched() ? pending.observe(id) : (status == 1 || status == 3);
    if (confirmed) {
      SessionLock lock(mutex_);
      Snapshot& snapshot = record_.snapshot;
      // By now another session may have replaced the result. If session 7 was pasted and
      // result_version is already 8, the snapshot stays as it is, yet the history entry of 7 is
      // still written below with its own answer.
      if (snapshot.stage == kCompleted && snapshot.result_version == id && snapshot.final_text &&
          snapshot.delivery_evidence == DeliveryEvidence::Unconfirmed) {
        snapshot.delivery_evidence = DeliveryEvidence::Confirmed;
        record_.emit_locked(lock);
      }
    }
    if (auto record = observation->completion.take_record())
      history::persist_delivery(std::move(*record),
                                confirmed ? history::DeliveryKind::Confirmed : history::DeliveryKind::Unconfirmed,
                                observation->completion.capture(), observation->completion.job());
  });
}

}  // namespace quorvel::session
