/*
 * Turns key events into chord actions or a captured binding. Each non-repeat event first updates
 * the held keys and the modifier mask, then goes to match while no capture is registered and to
 * capture otherwise. A chord's action comes out only once everything is released, which also
 * clears the matching state. A capture answers through a slot shared with its receiver and stays
 * registered after the reply, so cancel_capture must still be called before another can start.
 */
#include "src/shortcuts/manager.hpp"

#include "base/failure.hpp"

namespace quorvel::shortcuts {

CaptureReceiver::Outcome CaptureReceiver::wait_for(std::chrono::milliseconds timeout) const {
  MutexLock lock(slot_->mutex);
  const bool ended = slot_->changed.wait_for(slot_->mutex, timeout,
                                             [&]() QV_REQUIRES(slot_->mutex) { return slot_->value || slot_->closed; });
  if (!ended) return TimedOut{};
  // Checked before the closed flag: cancel_capture replies and closes back to back, so a waiter
  // may wake with both set.
  if (slot_->value) return *slot_->value;
  return Closed{};
}

ShortcutManager::~ShortcutManager() { drop_reply(); }

void ShortcutManager::reset_matching() {
  held_keys_.clear();
  current_modifiers_ = 0;
  active_match_.reset();
  spoiled_ = false;
}

void ShortcutManager::reply(CaptureResult result) {
  if (!reply_) return;
  {
    MutexLock lock(reply_->mutex);
    // The first reply stands; a later one never replaces it.
    if (!reply_->value) reply_->value = std::move(result);
  }
  reply_->changed.notify_all();
}

void ShortcutManager::drop_reply() {
  if (!reply_) return;
  {
    MutexLock lock(reply_->mutex);
    reply_->closed = true;
  }
  reply_->changed.notify_all();
  reply_.reset();
}

bool ShortcutManager::replace_bindings(const std::vector<ShortcutBinding>& bindings) {
  if (bindings == bindings_) return false;
  bindings_ = bindings;
  reset_matching();
  return true;
}

CaptureReceiver ShortcutManager::start_capture(std::string session_id, ShortcutTarget target) {
  // Thrown before any state changes, so the registered capture keeps its slot and candidate.
  if (capture_ != CaptureState::None) throw Failure(std::string(kCaptureInProgress));
  reset_matching();
  reply_ = std::make_shared<detail::ReplySlot>();
  session_id_ = std::move(session_id);
  capture_target_ = target;
  candidate_ = ShortcutBinding{std::nullopt, 0, target};
  candidate_error_.reset();
  anything_pressed_ = false;
  capture_ = CaptureState::Active;
  return CaptureReceiver(reply_);
}

void ShortcutManager::cancel_capture(std::string_view session_id) {
  if (capture_ == CaptureState::None || session_id != session_id_) return;
  // A finished capture has already answered. The reply must come before drop_reply, which lets go
  // of the slot.
  if (capture_ == CaptureState::Active) reply(std::string(kCaptureCancelled));
  drop_reply();
  capture_ = CaptureState::None;
  session_id_.clear();
  reset_matching();
}

std::optional<std::string> ShortcutManager::capture_session() const {
  if (capture_ == CaptureState::None) return std::nullopt;
  return session_id_;
}

KeyEventOutcome ShortcutManager::event(std::uint16_t key_code, bool pressed, std::uint16_t modifiers, bool repeat) {
  // A repeat leaves the state alone and is swallowed only during a capture or for the key of an
  // unspoiled match.
  if (repeat) {
    const bool matched_key = active_match_ && active_match_->key_code == key_code && !spoiled_;
    return {capture_ != CaptureState::None || matched_key, std::nullopt, std::nullopt};
  }
  if (!is_modifier_key(key_code)) {
    if (pressed) held_keys_.insert(key_code);
    else held_keys_.erase(key_code);
  }
  current_modifiers_ = modifiers;
  return capture_ == CaptureState::None ? match(key_code, pressed, modifiers) : capture(key_code, pressed, modifiers);
}

KeyEventOutcome ShortcutManager::match(std::uint16_t key_code, bool pressed, std::uint16_t modifiers) {
  const bool primary = !is_modifier_key(key_code);
  if (pressed) {
    if (active_match_) {
      const bool other_key = primary && (!active_match_->key_code || *active_match_->key_code != key_code);
      // Only added modifiers spoil a match: with mask 3 matched, a press giving 7 leaves 7 & ~3 =
      // 4 and spoils it, while releasing down to 1 does not.
      if (other_key || (modifiers & ~active_match_->modifiers) != 0) spoiled_ = true;
    } else if (!spoiled_) {
      if (held_keys_.size() > 1) {
        // Lasts until everything is released, so letting go of one of two keys cannot turn the
        // other into a chord.
        spoiled_ = true;
      } else {
        for (const auto& binding : bindings_) {
          if (binding.modifiers != modifiers) continue;
          if (primary ? binding.key_code == key_code : !binding.key_code) {
            active_match_ = binding;
            break;
          }
        }
      }
    }
  }
  KeyEventOutcome outcome;
  // Decided before the reset below, so the matched key's release is swallowed like its press even
  // when it ends the chord.
  outcome.swallow = primary && active_match_ && active_match_->key_code == key_code && !spoiled_;
  if (modifiers == 0 && held_keys_.empty()) {
    if (active_match_ && !spoiled_) outcome.action = active_match_->target;
    reset_matching();
  }
  return outcome;
}

KeyEventOutcome ShortcutManager::capture(std::uint16_t key_code, bool pressed, std::uint16_t modifiers) {
  KeyEventOutcome outcome;
  outcome.swallow = true;
  if (pressed && key_code == key::kEscape) {
    if (capture_ == CaptureState::Active) reply(std::string(kCaptureCancelled));
    // Finished, not None: the release of Escape and the keys after it are still swallowed until
    // cancel_capture.
    capture_ = CaptureState::Finished;
    return outcome;
  }
  if (pressed) {
    anything_pressed_ = true;
    // Modifiers accumulate over the capture, so masks 1 then 3 give 3 and releases take nothing
    // away.
    candidate_.modifiers |= modifiers;
    if (!is_modifier_key(key_code)) {
      if (candidate_.key_code && *candidate_.key_code != key_code) candidate_error_ = kMultiplePrimaryKeys;
      candidate_.key_code = key_code;
    }
    outcome.capture_changed = json::Ordered{{"sessionId", session_id_}, {"binding", json::encode(candidate_)}};
  }
  // Without the press test, releasing a key held since before start_capture would end the capture
  // with an empty candidate.
  if (modifiers == 0 && held_keys_.empty() && anything_pressed_) {
    if (capture_ == CaptureState::Active) {
      candidate_.target = capture_target_;
      if (candidate_error_) reply(std::string(*candidate_error_));
      else if (auto error = binding_error(candidate_)) reply(std::string(*error));
      else reply(candidate_);
    }
    capture_ = CaptureState::Finished;
  }
  return outcome;
}

}  // namespace quorvel::shortcuts
