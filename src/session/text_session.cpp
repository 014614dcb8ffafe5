// AI text outside dictation and the voice assistant's request: a session opened on the selection of
// the focused application, on a stored text or on nothing, its one request to the text model, the
// answer kept in the text work and shown in the capsule, and its insertion back into the target
// (replacing the selection for an edit) or into whatever has the focus. The openings hold the
// shared local-data guard and the session mutex for their whole length; the request and the
// insertion release the mutex before every wait and compare the session again afterwards.
#include <boost/asio/this_coro.hpp>

#include "base/failure.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "native/qv.h"
#include "src/history/record.hpp"
#include "src/history/storage.hpp"
#include "src/providers/cancel.hpp"
#include "src/runtime/blocking_pool.hpp"
#include "src/session/session.hpp"
#include "src/settings/selection.hpp"
#include "src/settings/store.hpp"
#include "src/styles/style_context.hpp"

namespace quorvel::session {
namespace {

namespace asio = boost::asio;

// Takes the name from the JSON enum table, so history records need no second list that could drift
// from it. The enumerator's value is the index.
std::string kind_name(text_processing::ResultKind kind) {
  return std::string(json::EnumNames<text_processing::ResultKind>::names[static_cast<std::size_t>(kind)]);
}

// Counts characters as Unicode scalars, not bytes: "阔维" counts as 2 although it takes 6 bytes in
// UTF-8. A source exactly at the limit passes.
void require_length(std::string_view source) {
  if (text::scalar_count(source) > text_processing::kAssistantLimits.selected_chars) throw Failure("AI_TEXT_TOO_LONG");
}

// Both openings call this before begin_text, so a disabled text model leaves no session behind.
settings::DictationSettings text_settings(const storage::LocalStore& store) {
  settings::DictationSettings settings = settings::dictation_settings(store);
  if (settings.text_model == "disabled") throw Failure("TEXT_MODEL_DISABLED");
  return settings;
}

}  // namespace

// ---- opening -----------------------------------------------------------------------------------

text_processing::TextView DictationSession::begin_text_capture_view() {
  // Asked before the session mutex is taken, because the account lock must not nest inside it.
  if (const auto code = service_->missing_account()) throw Failure(*code);
  // Declared before the lock, so on every exit the mutex is released first and the guard after it.
  const storage::LocalDataReadGuard local_data = storage::local_data_read(local_data_lock_, update_installing_);
  SessionLock lock(mutex_);
  Controller& c = controller_;
  if (update_installing_.load() || (shortcut_capture_pending_ && shortcut_capture_pending_()) || !c.can_start(lock) ||
      !c.normal_input(lock) || (file_task_busy_ && file_task_busy_()))
    throw Failure("SESSION_BUSY");
  if (!native_->accessibility()) throw Failure("ACCESSIBILITY_REQUIRED");
  insertion::OwnedTarget target = insertion::capture_target();
  if (!target.captured()) throw Failure("INSERTION_TARGET_UNAVAILABLE");
  // Checked before read_selection, so the contents of a secure field are not read.
  if (target.secure()) throw Failure("SENSITIVE_FIELD_BLOCKED");
  const settings::DictationSettings settings = text_settings(store_);
  insertion::Selection selection = insertion::read_selection(target.element(), target.pid());
  require_length(selection.text);
  const styles::TargetStyleContext style = styles::style_context(target.pid(), false);
  // The process id and element are noted now, because the target is moved into the session below
  // and the reference capture still needs both.
  const std::int32_t pid = target.pid();
  const auto element = reinterpret_cast<std::uintptr_t>(target.element());
  // A copy, since the selection moves into the session as well, where the delivery later uses it
  // to replace the selected text.
  std::string source = selection.text;
  const auto id = c.begin_text(lock, std::move(source), std::move(target), std::move(selection), clock_->now());
  if (!id) throw Failure("SESSION_BUSY");
  // The keys and settings of the opening stay with the session; process_text_request uses these
  // and does not read the store again.
  c.keys = text_routes_->settings_keys(settings);
  c.settings = settings;
  c.app = style.app;
  c.reference.reset();
  c.reference_cancel.reset();
  c.reference = reference_context::CaptureTask::start(settings, reference_context::CaptureTarget{pid, element},
                                                      reference_context::Permissions{snapshot_.accessibility, true});
  // Kept apart from the task, because process_text_request moves the task out of the controller
  // while it waits for the capture to finish.
  if (c.reference) c.reference_cancel = c.reference->cancelled();
  emit_locked(lock);
  return *c.text_view(lock);
}

// Opens a session on stored text, or on an empty source for "new". It has no target, so the answer
// can be inserted only when deliver_text_preview is called with capture_target set.
text_processing::TextView DictationSession::begin_text_from_record(const std::string& kind, const std::string& id) {
  if (const auto code = service_->missing_account()) throw Failure(*code);
  const storage::LocalDataReadGuard local_data = storage::local_data_read(local_data_lock_, update_installing_);
  SessionLock lock(mutex_);
  Controller& c = controller_;
  if (update_installing_.load() || (shortcut_capture_pending_ && shortcut_capture_pending_()) || !c.can_start(lock) ||
      (file_task_busy_ && file_task_busy_()))
    throw Failure("SESSION_BUSY");
  std::string source;
  std::optional<std::string> instruction;
  if (kind == "history") {
    std::optional<history::HistoryRecord> found;
    // A store that cannot be read and a record that is not there get different codes.
    try {
      found = history::listed_record(store_, id);
    } catch (const std::exception&) { throw Failure("HISTORY_READ_FAILED"); }
    if (!found) throw Failure("HISTORY_RESULT_UNAVAILABLE");
    // An assist record is opened again on its recognition text and instruction, not on its answer,
    // so the same request can be repeated or changed. Other records start from their final text.
    if (found->event_type == history::event_type::kAssist) {
      source = found->recognition_text.value_or("");
      instruction = found->instruction;
    } else {
      source = found->final_text;
    }
  } else if (kind == "file") {
    // No file task keeps a completed result in this build: every id answers as unavailable.
    throw Failure("FILE_RESULT_UNAVAILABLE");
  } else if (kind != "new") {
    throw Failure("AI_SOURCE_INVALID");
  }
  require_length(source);
  const settings::DictationSettings settings = text_settings(store_);
  const auto session_id = c.begin_text(lock, std::move(source), std::nullopt, std::nullopt, clock_->now());
  if (!session_id) throw Failure("SESSION_BUSY");
  c.keys = text_routes_->settings_keys(settings);
  c.settings = settings;
  c.app.reset();
  emit_locked(lock);
  text_processing::TextView view = *c.text_view(lock);
  // Set on the returned view alone. The controller does not receive it, and the request uses the
  // instruction that process_text_request is given.
  view.initial_instruction = std::move(instruction);
  return view;
}

std::optional<text_processing::TextView> DictationSession::text_context() {
  SessionLock lock(mutex_);
  return controller_.text_view(lock);
}

void DictationSession::cancel_text_processing(std::uint64_t session_id) { cancel_recording_checked(session_id, false); }

// ---- the request -------------------------------------------------------------------------------

void DictationSession::save_assist_record(const history::HistoryRecord& record) {
  // A failed save is logged and goes no further, so it cannot cost the user an answer that has
  // already arrived.
  try {
    (void)history::save_history_record(store_, record);
  } catch (const std::exception&) {
    log::warn("history_save_failure", {{"target", "quorvel_macos_lib"}, {"stage", "delivering"}},
              "HISTORY_SAVE_FAILED");
  }
}

// Runs the session's single request. The first locked block claims it and copies the inputs, and
// the waits then run without the mutex. After each wait the session is checked again, because it
// may have been cancelled or replaced meanwhile.
asio::awaitable<text_processing::TextView> DictationSession::process_text_request(std::uint64_t session_id,
                                                                                  std::string instruction) {
  if (const auto code = service_->missing_account()) throw Failure(*code);
  std::string source;
  settings::DictationSettings settings;
  std::optional<providers::ProviderKeys> keys;
  std::optional<styles::AppIdentity> app;
  std::optional<reference_context::CaptureTask> reference;
  {
    SessionLock lock(mutex_);
    Controller& c = controller_;
    if (session_id != c.session || snapshot_.stage != kProcessing || !c.text || c.text->request_started)
      throw Failure("AI_REQUEST_STALE");
    // Set under the same lock as the test above, so of two calls for one session the second gets
    // "AI_REQUEST_STALE".
    c.text->request_started = true;
    source = c.text->source;
    settings = c.settings;
    keys = c.keys;
    app = c.app;
    // Moves the capture into this coroutine, which alone finishes it; the controller is left with
    // none.
    reference = std::exchange(c.reference, std::nullopt);
  }
  reference_context::Captured captured;
  if (reference) captured = co_await reference->finish();
  reference.reset();
  {
    // The session may have changed while the capture finished. Stopping here keeps the text of an
    // ended session from being sent.
    SessionLock lock(mutex_);
    if (session_id != controller_.session) throw Failure("AI_REQUEST_STALE");
  }

  std::optional<text_processing::TextResult> result;
  std::string code;
  try {
    result = co_await text_routes_->process_text(keys, settings, instruction, source, std::move(captured),
                                                 std::make_shared<std::atomic<bool>>(false));
  } catch (const std::exception& error) { code = failure_code(error); }
  if (!result) {
    // The session ends with the request's code either way; the failed record is written only
    // under the local-data guard (while local data is cleared or an update installs, it is not).
    std::optional<storage::LocalDataReadGuard> guard;
    try {
      guard.emplace(storage::local_data_read(local_data_lock_, update_installing_));
    } catch (const std::exception& busy) {
      log::warn("ai_text_history_skipped", {{"target", kSessionLogTarget}, {"session", std::to_string(session_id)}},
                failure_code(busy));
    }
    // When complete_error does not accept the failure for this session, no failed record is
    // written. The guard is held until the record is saved.
    if (complete_error(session_id, code) && guard) {
      history::HistoryRecord record =
          history::HistoryRecord::assist(source, std::nullopt, std::nullopt, instruction, true);
      record.target_application = app;
      save_assist_record(record);
    }
    throw Failure(code);
  }

  history::HistoryRecord record =
      history::HistoryRecord::assist(source, result->text, kind_name(result->kind), instruction, false);
  SessionLock lock(mutex_);
  Controller& c = controller_;
  // Refuses an answer whose session is gone. The record is saved only after this, so a stale
  // answer leaves none in history.
  if (!c.accept_text_result(lock, session_id, *result)) throw Failure("AI_REQUEST_STALE");
  record.target_application = app;
  save_assist_record(record);
  present_assistant(lock);
  emit_locked(lock);
  text_processing::TextView view = *c.text_view(lock);
  co_return view;
}

// The spoken transcript is the instruction and the selection, if there is one, the source. Unlike
// process_text_request it throws no stale code: when the session has moved on it simply returns,
// and a failed request ends in complete_error.
asio::awaitable<void> DictationSession::assistant_request(std::uint64_t id, std::optional<providers::ProviderKeys> keys,
                                                          settings::DictationSettings settings, std::string transcript,
                                                          reference_context::Captured reference) {
  std::string source;
  {
    SessionLock lock(mutex_);
    Controller& c = controller_;
    if (!c.current_in(lock, id, kProcessing)) co_return;
    // Moves the selection from the controller into the text work, where
    // deliver_text_preview_claimed looks for it. Without a selection the source is empty.
    std::optional<insertion::Selection> selection = std::exchange(c.selection, std::nullopt);
    source = selection ? selection->text : std::string();
    c.text = text_processing::TextWork{source, std::move(selection), std::nullopt, true};
  }
  std::optional<text_processing::TextResult> result;
  try {
    result = co_await text_routes_->process_text(keys, settings, transcript, source, std::move(reference),
                                                 std::make_shared<std::atomic<bool>>(false));
  } catch (const std::exception& error) {
    log::warn("assistant_request_failure",
              {{"target", kSessionLogTarget}, {"stage", "processing"}, {"session", std::to_string(id)}},
              failure_code(error));
  }
  if (!result) {
    // The session always shows this one code; the precise cause is only in the log line above.
    complete_error(id, "TEXT_PROCESSING_FAILED");
    co_return;
  }
  history::HistoryRecord record =
      history::HistoryRecord::assist(source, result->text, kind_name(result->kind), transcript, false);
  SessionLock lock(mutex_);
  Controller& c = controller_;
  // The session may have ended during the request. Its answer is then dropped without a record or
  // a broadcast.
  if (!c.accept_text_result(lock, id, std::move(*result))) co_return;
  if (c.app) record.target_application = c.app;
  save_assist_record(record);
  present_assistant(lock);
  emit_locked(lock);
}

// ---- insertion of the answer -------------------------------------------------------------------

void DictationSession::deliver_text_preview(std::uint64_t session_id, bool capture_target) {
  // The capsule revision that marks this call's claim. The insertion runs between two locked
  // blocks, and the second one recognises its own claim by this number.
  std::uint64_t claimed = 0;
  {
    SessionLock lock(mutex_);
    Controller& c = controller_;
    if (!c.current_in(lock, session_id, kDelivering)) throw Failure("AI_REQUEST_STALE");
    if (!c.capsule) throw Failure("RESULT_STALE");
    CapsuleNotice& notice = *c.capsule;
    // The claim needs this session's own visible notice with nothing running on it, so a second
    // press during an insertion is refused.
    if (notice.id != session_id || notice.busy != 0 || !notice.visible || notice.family != 1 || !notice.primary_enabled)
      throw Failure("RESULT_ACTION_BUSY");
    notice.busy = 3;
    // With revision 4 the claim is 5, and releasing it below makes 6. Any other change of the
    // revision in between shows that the claim is lost.
    claimed = ++notice.revision;
    presentation_->capsule_update(json::write(to_json(notice)));
  }
  std::optional<std::string> failed;
  // The failure is held as a code so that the claim is released and the state broadcast before it
  // is thrown again.
  try {
    deliver_text_preview_claimed(session_id, capture_target, claimed);
  } catch (const std::exception& error) { failed = failure_code(error); }
  SessionLock lock(mutex_);
  Controller& c = controller_;
  // The insertion may have put a recovery notice in place of this one, or another session may own
  // the capsule. Only a notice still under this claim is changed.
  if (c.capsule && c.capsule->id == session_id && c.capsule->revision == claimed && c.capsule->busy != 0) {
    c.capsule->busy = 0;
    c.capsule->revision = claimed + 1;
    // A failed notice stays visible with its error mark and is no longer busy; a successful one is
    // hidden.
    if (failed) c.capsule->error = true;
    else c.capsule->visible = false;
    presentation_->capsule_update(json::write(to_json(*c.capsule)));
  }
  emit_locked(lock);
  if (failed) throw Failure(*failed);
}

// Does the insertion for a claimed capsule. It validates and copies what it needs, gives up the
// mutex to activate the target and wait for a slot, then validates again before inserting. A
// failure is thrown to deliver_text_preview, which releases the claim.
void DictationSession::deliver_text_preview_claimed(std::uint64_t session_id, bool capture_target,
                                                    std::uint64_t revision) {
  SessionLock lock(mutex_);
  Controller& c = controller_;
  if (c.capsule && (c.capsule->busy != 3 || c.capsule->revision != revision || c.capsule->id != session_id))
    throw Failure("RESULT_ACTION_BUSY");
  // The service's switch matters only when the session's settings name no text provider of their
  // own.
  if (!settings::text_provider(c.settings) && !service_->direct_insertion_enabled())
    throw Failure("DIRECT_INSERTION_DISABLED");
  if (!c.current_in(lock, session_id, kDelivering) || !c.text) throw Failure("AI_REQUEST_STALE");
  if (!c.text->result) throw Failure("AI_RESULT_UNAVAILABLE");
  const std::string text = c.text->result->text;
  const text_processing::ResultKind kind = c.text->result->kind;
  // A target captured at the opening is preferred, but it needs the selection read with it,
  // because the insertion works on both.
  if (c.target && c.target->captured()) {
    if (!c.text->selection) throw Failure("SELECTION_READ_FAILED");
  } else if (capture_target) {
    insertion::OwnedTarget fresh = insertion::capture_recording_target();
    if (!fresh.captured()) throw Failure("INSERTION_TARGET_UNAVAILABLE");
    if (fresh.secure()) throw Failure("SENSITIVE_FIELD_BLOCKED");
    insertion::Selection selection = insertion::read_selection(fresh.element(), fresh.pid());
    // Kept in the session, so another attempt finds a captured target and takes the branch above
    // instead of capturing again.
    c.target = std::move(fresh);
    c.text->selection = std::move(selection);
  } else {
    throw Failure("INSERTION_TARGET_UNAVAILABLE");
  }
  // Target, selection and options are copied here because the controller may change as soon as the
  // mutex is released.
  const insertion::OwnedTarget held = insertion::retain_target(*c.target);
  const insertion::Selection selection = *c.text->selection;
  const bool restore = c.settings.restore_clipboard;
  const bool english = c.settings.ui_language == "en-US";
  lock.unlock();

  // Runs without the mutex. The outcome is examined only after the session check below, so an
  // ended session reports as stale and not as a changed target.
  const bool activated = qv_activate_target(held.pid(), held.element(), held.window());

  lock.relock();
  // The slot is tested with the mutex held but awaited without it. Another insertion can take it
  // before the mutex is locked again, hence a loop and not a single wait.
  while (!qv_insertion_slot_available()) {
    lock.unlock();
    qv_wait_insertion_slot();
    lock.relock();
  }
  if (!c.current_in(lock, session_id, kDelivering) ||
      (c.capsule && (c.capsule->id != session_id || c.capsule->revision != revision)))
    throw Failure("AI_REQUEST_STALE");
  if (!activated) throw Failure("INSERTION_TARGET_CHANGED");
  // Only an edit of a non-empty selection replaces it. With 12 selected units, an Edit replaces
  // them and another kind of result does not; with length 0 not even an Edit does.
  const bool replace = selection.length > 0 && kind == text_processing::ResultKind::Edit;
  insertion::PendingInsertion pending = insertion::deliver_selection(held, selection, text, replace, restore);
  const std::uint8_t status = pending.status();
  // Statuses above 3 are refusals. Of the rest, 1 and 3 count as confirmed, while 0 and 2 complete
  // the session with unconfirmed evidence.
  if (status > 3) throw Failure(std::string(insertion::refusal_code(status)));
  const bool confirmed = status == 1 || status == 3;
  std::optional<Cleanup> cleanup = c.succeed(lock, session_id, text, confirmed);
  if (!cleanup) throw Failure("AI_REQUEST_STALE");  // the pending insertion is released as it goes
  snapshot_.delivery_evidence = confirmed ? DeliveryEvidence::Confirmed : DeliveryEvidence::Unconfirmed;
  snapshot_.error_code.reset();
  c.retain_result(lock);
  // Without proof that the text arrived, the answer is put into a recovery notice so that it is
  // not lost.
  if (!confirmed) {
    presentation_->capsule_hide();
    c.capsule = recovery_notice(text, session_id, english, false);
  }
  emit_locked(lock);
  // Released before the calls below, as observe_text_delivery locks the session mutex itself.
  lock.unlock();
  schedule_cleanup(std::move(*cleanup));
  observe_text_delivery(session_id, std::move(pending));
}

// Follows a dispatched insertion on the blocking pool and can raise the evidence from Unconfirmed
// to Confirmed. It never lowers it, and a failed observation changes nothing.
void DictationSession::observe_text_delivery(std::uint64_t id, insertion::PendingInsertion pending) {
  if (!pending.dispatched()) return;
  // Shared ownership keeps the pending insertion alive until the pool has run the job, long after
  // this call has returned.
  auto observed = std::make_shared<insertion::PendingInsertion>(std::move(pending));
  std::shared_ptr<BlockingWork> work;
  {
    SessionLock lock(mutex_);
    // The job holds this without using it, so the work stays counted until the job is destroyed.
    work = count_blocking_work(lock);
  }
  runtime::blocking_pool_of(executor_).submit([this, id, observed, work] {
    // Observed before the mutex is taken, so a slow application does not hold up the session.
    if (!observed->observe(id)) return;
    SessionLock held(mutex_);
    // A newer result may be on show by now: an observation for id 7 is ignored once the result
    // version is 8.
    if (snapshot_.stage == kCompleted && snapshot_.result_version == id &&
        snapshot_.delivery_evidence == DeliveryEvidence::Unconfirmed) {
      snapshot_.delivery_evidence = DeliveryEvidence::Confirmed;
      emit_locked(held);
    }
  });
}

// Inserts a given text without opening a session or changing the Snapshot. It returns only when
// the insertion is proven and throws a code otherwise.
void DictationSession::insert_result(const std::string& text) {
  if (!service_->direct_insertion_enabled()) throw Failure("DIRECT_INSERTION_DISABLED");
  if (text::is_blank(text)) throw Failure("EMPTY_RESULT");
  std::uint64_t session_id = 0;
  std::uint8_t stage = 0;
  std::optional<insertion::OwnedTarget> held;
  bool restore = true;
  {
    SessionLock lock(mutex_);
    Controller& c = controller_;
    // The session and its stage are noted to detect, after the unlocked steps below, that the
    // result belongs to an earlier state.
    session_id = c.session;
    stage = snapshot_.stage;
    // The target kept with the result comes before the session's current one. It is retained
    // because it is used after the mutex is released; with neither captured, the focus is used
    // below.
    const insertion::OwnedTarget* chosen = c.result_target ? &*c.result_target : c.target ? &*c.target : nullptr;
    if (chosen && chosen->captured()) held.emplace(insertion::retain_target(*chosen));
    restore = c.settings.restore_clipboard;
  }
  if (!held) {
    held.emplace(insertion::capture_recording_target());
    if (!held->captured()) throw Failure("INSERTION_TARGET_UNAVAILABLE");
  }
  if (held->secure()) throw Failure("SENSITIVE_FIELD_BLOCKED");
  const insertion::Selection selection = insertion::read_selection(held->element(), held->pid());
  if (!qv_activate_target(held->pid(), held->element(), held->window())) throw Failure("INSERTION_TARGET_CHANGED");
  insertion::PendingInsertion pending;
  {
    SessionLock lock(mutex_);
    while (!qv_insertion_slot_available()) {
      lock.unlock();
      qv_wait_insertion_slot();
      lock.relock();
    }
    // Compared after the last wait and under the same lock as the insertion, so the session cannot
    // change between the two.
    if (controller_.session != session_id || snapshot_.stage != stage) throw Failure("RESULT_STALE");
    // The replace argument is false here, unlike for an edit in deliver_text_preview_claimed.
    pending = insertion::deliver_selection(*held, selection, text, false, restore);
  }
  if (pending.status() > 3) throw Failure(std::string(insertion::refusal_code(pending.status())));
  // A dispatched insertion has to be observed, which happens here without the mutex; otherwise
  // only status 3 is proof. The error below means that the text was not proven to arrive, not that
  // nothing was inserted.
  const bool proven = pending.dispatched() ? pending.observe(session_id) : pending.status() == 3;
  if (!proven) throw Failure("TEXT_COMMIT_UNCONFIRMED");
}

}  // namespace quorvel::session
