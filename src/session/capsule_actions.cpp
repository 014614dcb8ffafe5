// The result capsule's content and buttons: the assistant notice of an accepted answer, the button
// presses with their revision claims (copy, discard or cancel, insert or replace, close), and the
// pending (retained) result that the page, the overlay and the fn key reach again. A press claims
// the notice under the session mutex by raising its revision; its work runs without the mutex and
// its release raises the revision once more, so a press on any earlier picture is refused.
#include "base/failure.hpp"
#include "native/qv.h"
#include "src/session/session.hpp"
#include "src/settings/selection.hpp"

namespace quorvel::session {
namespace {

// Numbers a press carries as its action. While a claimed press runs, the notice's busy field holds
// the same number, so 0 must stay free to mean that no press is running.
constexpr std::uint8_t kCopy = 1;
constexpr std::uint8_t kDismiss = 2;
constexpr std::uint8_t kPrimary = 3;
constexpr std::uint8_t kClose = 4;
// Controller compares family with the bare values 0 and 1 in discard_result and enter_guide, so a
// change here must be made there too.
constexpr std::uint8_t kRecovery = 0;
constexpr std::uint8_t kAssistant = 1;
constexpr std::uint8_t kTerminal = 2;

// Which buttons a family accepts. An unknown family or action is refused, and kPrimary passes only
// on an assistant notice that was built with primary_enabled.
bool permitted(const CapsuleNotice& notice, std::uint8_t action) {
  switch (notice.family) {
    case kRecovery: return action == kCopy || action == kDismiss || action == kClose;
    case kAssistant:
      return action == kCopy || action == kDismiss || action == kClose ||
             (action == kPrimary && notice.primary_enabled);
    case kTerminal: return action == kClose;
    default: return false;
  }
}

// The text goes out as a C string, which ends at its first NUL. Text with an embedded NUL is
// therefore refused as a failed copy, not cut short.
bool copy_text(const std::string& text) {
  if (text.find('\0') != std::string::npos) return false;
  return qv_copy_text(text.c_str());
}

}  // namespace

// Does nothing until the text work has a result. The notice takes the current session as its id
// and starts at revision 1, so the first press must name exactly that pair.
void DictationSession::present_assistant(const SessionLock&) {
  Controller& c = controller_;
  if (!c.text || !c.text->result) return;
  const text_processing::TextWork& work = *c.text;
  // Only an edit of a non-empty selection counts as a replacement. A caret, with length 0, gives
  // false here but can still satisfy `takes` below.
  const bool replace =
      work.result->kind == text_processing::ResultKind::Edit && work.selection && work.selection->length > 0;
  const bool direct =
      settings::text_provider(c.settings) != nullptr || (c.keys && service_->direct_insertion_enabled());
  const bool takes = c.target && c.target->captured() && !c.target->secure() && work.selection &&
                     work.selection->location >= 0 && work.selection->length >= 0;
  const bool element = c.target && c.target->captured();
  presentation_->overlay_target(element ? c.target->pid() : 0, element ? c.target->element() : nullptr);
  CapsuleNotice notice;
  notice.body = work.result->text;
  notice.id = c.session;
  notice.revision = 1;
  notice.english = c.settings.ui_language == "en-US";
  notice.replace = replace;
  notice.primary_enabled = direct && takes;
  notice.visible = true;
  notice.family = kAssistant;
  // The picture is written before the notice is moved into the controller, because the move leaves
  // nothing dependable to serialise.
  presentation_->capsule_update(json::write(to_json(notice)));
  c.capsule = std::move(notice);
}

// Runs one press in three steps: claim under the mutex, work without it, release under it again. A
// press on revision 1 claims the notice as revision 2 and releases it as 3, so a second press
// still carrying 1 fails with RESULT_STALE during and after the first.
void DictationSession::capsule_action(std::uint64_t id, std::uint64_t revision, std::uint8_t action) {
  std::uint64_t claimed = 0;
  std::string body;
  std::uint8_t family = 0;
  {
    SessionLock lock(mutex_);
    Controller& c = controller_;
    if (!c.capsule || c.capsule->id != id || c.capsule->revision != revision || c.capsule->busy != 0 ||
        !c.capsule->visible || !permitted(*c.capsule, action))
      throw Failure("RESULT_STALE");
    c.capsule->busy = action;
    claimed = c.capsule->revision = revision + 1;
    // Copied out because the notice may be replaced or dropped while the mutex is free.
    body = c.capsule->body;
    family = c.capsule->family;
    if (action != kClose) presentation_->capsule_update(json::write(to_json(*c.capsule)));
  }
  std::optional<Cleanup> held_cleanup;
  std::optional<std::string> failed;
  // Must be called under the mutex. Another call may have changed the notice during the work, and
  // then this press may no longer alter it.
  const auto still_claimed = [&](const Controller& c) {
    return c.capsule && c.capsule->id == id && c.capsule->revision == claimed;
  };
  if (action == kCopy) {
    if (!copy_text(body)) {
      failed = "CLIPBOARD_WRITE_FAILED";
    } else {
      SessionLock lock(mutex_);
      Controller& c = controller_;
      if (!still_claimed(c)) throw Failure("RESULT_STALE");
      if (family == kAssistant) {
        held_cleanup = c.succeed(lock, id, body, true);
        if (!held_cleanup) throw Failure("RESULT_STALE");
        // succeed() was told the text was inserted, which keeps INSERTION_DEFERRED out of the
        // error code, and it recorded Confirmed and kCompleted. A copy inserts nothing, so both
        // are overwritten here; the result it retained stays.
        snapshot_.delivery_evidence = DeliveryEvidence::NotAttempted;
        snapshot_.stage = kIdle;
        snapshot_.result_needs_attention = false;
        snapshot_.error_code.reset();
      }
    }
  } else if (action == kDismiss && family == kRecovery) {
    SessionLock lock(mutex_);
    Controller& c = controller_;
    if (!still_claimed(c) || !snapshot_.last_result_version) throw Failure("RESULT_STALE");
    // This also drops the recovery notice itself, so the release step below finds nothing claimed
    // and leaves the capsule alone.
    c.discard_result(lock, *snapshot_.last_result_version);
    presentation_->capsule_hide();
  } else if ((action == kDismiss || action == kClose) && family == kAssistant) {
    SessionLock lock(mutex_);
    Controller& c = controller_;
    // If the session has moved on there is nothing to end, and the release step below merely hides
    // the notice.
    if (c.current_in(lock, id, kDelivering)) {
      c.capsule.reset();
      presentation_->capsule_hide();
      snapshot_.result_needs_attention = false;
      held_cleanup = c.end(lock, kIdle, std::nullopt, false);
    }
  } else if (action == kPrimary) {
    try {
      // A failure is kept, not thrown on, so that the release step still runs and the notice
      // doesn't stay busy.
      deliver_text_preview_claimed(id, false, claimed);
    } catch (const std::exception& error) { failed = failure_code(error); }
  }

  // Release step, reached by every press that has not thrown. Closing a recovery or terminal
  // notice has no work of its own and comes straight here to be hidden.
  SessionLock lock(mutex_);
  Controller& c = controller_;
  if (still_claimed(c) && c.capsule->busy != 0) {
    CapsuleNotice& notice = *c.capsule;
    notice.busy = 0;
    notice.revision = revision + 2;
    if (failed) {
      // The notice stays visible with busy back at 0, so the button can be pressed again with the
      // new revision.
      notice.error = true;
    } else if (action == kCopy) {
      // A copied notice has served its purpose: as kTerminal it accepts only kClose, and its text
      // is dropped.
      notice.family = kTerminal;
      notice.body.clear();
      notice.error = false;
    } else {
      notice.visible = false;
    }
    presentation_->capsule_update(json::write(to_json(notice)));
  }
  emit_locked(lock);
  lock.unlock();
  // Handed over once the mutex is free. The failure is thrown last, when the state has been
  // released and emitted.
  if (held_cleanup) record_.schedule_cleanup(std::move(*held_cleanup));
  if (failed) throw Failure(*failed);
}

// Looks for the version first in the retained result, then in the snapshot's current one. The
// retained copy leaves the capsule and its revision untouched.
void DictationSession::copy_pending_result(std::uint64_t version) {
  SessionLock lock(mutex_);
  Controller& c = controller_;
  if (c.retained && c.retained->id == version) {
    if (!copy_text(c.retained->body)) throw Failure("CLIPBOARD_WRITE_FAILED");
    return;
  }
  // Version 0 means that there is no result, so it must not match a snapshot whose result_version
  // is 0.
  if (snapshot_.result_version != version || version == 0) throw Failure("RESULT_STALE");
  if (c.capsule && c.capsule->family == kRecovery) {
    if (c.capsule->busy != 0) throw Failure("RESULT_STALE");
    c.capsule->visible = true;
    ++c.capsule->revision;
    presentation_->capsule_update(json::write(to_json(*c.capsule)));
    const std::uint64_t id = c.capsule->id;
    const std::uint64_t revision = c.capsule->revision;
    // capsule_action takes the mutex itself. A press that gets in between raises the revision, and
    // this copy then fails as stale.
    lock.unlock();
    capsule_action(id, revision, kCopy);
    return;
  }
  lock.unlock();
  lock.relock();
  if (snapshot_.result_version != version) throw Failure("RESULT_STALE");
  if (!snapshot_.final_text) throw Failure("RESULT_UNAVAILABLE");
  if (!copy_text(*snapshot_.final_text)) throw Failure("CLIPBOARD_WRITE_FAILED");
}

void DictationSession::discard_pending_result(std::uint64_t version) {
  SessionLock lock(mutex_);
  Controller& c = controller_;
  if (c.capsule && c.capsule->busy != 0) throw Failure("RESULT_STALE");
  // Read before discard_result, which resets a recovery capsule.
  const bool recovery = c.capsule && c.capsule->family == kRecovery;
  c.discard_result(lock, version);
  if (recovery) presentation_->capsule_hide();
  emit_locked(lock);
}

void DictationSession::restore_pending_result(std::uint64_t version) {
  SessionLock lock(mutex_);
  Controller& c = controller_;
  if (snapshot_.last_result_version == version) {
    if (!c.retained || c.retained->id != version) throw Failure("RESULT_STALE");
    if (!c.can_start(lock)) throw Failure("SESSION_BUSY");
    // A restored notice starts again at revision 1. The fresh id keeps a press on an earlier
    // picture, also at revision 1, from matching it.
    const std::uint64_t fresh = ++c.session;
    c.capsule = recovery_notice(c.retained->body, fresh, c.retained->english, true);
    presentation_->capsule_update(json::write(to_json(*c.capsule)));
    return;
  }
  if (snapshot_.result_version == version && version != 0 && snapshot_.final_text) {
    // A busy or terminal notice is left as it is, and the call still succeeds.
    if (c.capsule && c.capsule->busy == 0 && c.capsule->family != kTerminal) {
      c.capsule->visible = true;
      ++c.capsule->revision;
      presentation_->capsule_update(json::write(to_json(*c.capsule)));
    }
    return;
  }
  throw Failure("RESULT_STALE");
}

// Shows the current notice again under a raised revision, so buttons on the earlier picture go
// stale. A notice with a press in progress keeps its revision, or that press would lose its claim.
void DictationSession::restore_notice_locked(const SessionLock&) {
  Controller& c = controller_;
  if (!c.capsule || c.capsule->busy != 0 || c.capsule->family == kTerminal) return;
  c.capsule->visible = true;
  ++c.capsule->revision;
  presentation_->capsule_update(json::write(to_json(*c.capsule)));
}

bool DictationSession::clear_local_results() {
  SessionLock lock(mutex_);
  return clear_local_results_locked(lock);
}

// The capsule is hidden and the state emitted even when nothing was held; the return value tells
// the two cases apart.
bool DictationSession::clear_local_results_locked(const SessionLock& lock) {
  const bool held = controller_.clear_local_results(lock);
  presentation_->capsule_hide();
  emit_locked(lock);
  return held;
}

}  // namespace quorvel::session
