// The shortcut engine: the configured bindings, the keys held down, the matching of a chord against
// the bindings with the swallow decision, and the capture of a new binding from the keyboard with
// its one-shot reply. Not locked itself: the AppContext keeps the one instance behind its own mutex,
// held only for the bookkeeping; a CaptureReceiver is waited on without that mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/mutex.hpp"
#include "src/shortcuts/binding.hpp"

namespace quorvel::shortcuts {

inline constexpr std::string_view kCaptureInProgress = "HOTKEY_CAPTURE_IN_PROGRESS";
inline constexpr std::string_view kCaptureCancelled = "HOTKEY_CAPTURE_CANCELLED";
inline constexpr std::string_view kMultiplePrimaryKeys = "MULTIPLE_PRIMARY_KEYS";

// What a capture answers: the captured binding, or the code that ended it.
using CaptureResult = std::variant<ShortcutBinding, std::string>;

namespace detail {
struct ReplySlot {
  Mutex mutex;
  ConditionVariable changed;
  std::optional<CaptureResult> value QV_GUARDED_BY(mutex);
  bool closed QV_GUARDED_BY(mutex) = false;
};
}  // namespace detail

// The waiting end of a capture's reply. Thread-safe.
class CaptureReceiver {
 public:
  struct Closed {};  // the capture ended without a reply
  struct TimedOut {};
  using Outcome = std::variant<CaptureResult, Closed, TimedOut>;

  explicit CaptureReceiver(std::shared_ptr<detail::ReplySlot> slot) : slot_(std::move(slot)) {}
  // Waits until the reply arrives, the sending end is gone, or `timeout` passes.
  Outcome wait_for(std::chrono::milliseconds timeout) const;

 private:
  std::shared_ptr<detail::ReplySlot> slot_;
};

// What one key event did: whether the tap swallows it, the target whose chord was completed, and
// the candidate a capture has collected so far (to be sent as the capture-changed event).
struct KeyEventOutcome {
  bool swallow = false;
  std::optional<ShortcutTarget> action;
  std::optional<json::Ordered> capture_changed;
};

class ShortcutManager {
 public:
  explicit ShortcutManager(std::vector<ShortcutBinding> bindings = ShortcutBinding::defaults())
      : bindings_(std::move(bindings)) {}
  ShortcutManager(const ShortcutManager&) = delete;
  ShortcutManager& operator=(const ShortcutManager&) = delete;
  ~ShortcutManager();

  const std::vector<ShortcutBinding>& bindings() const noexcept { return bindings_; }
  // Takes the list when it differs from the current one, and then forgets the keys held down; an
  // equal list changes nothing. Answers whether it changed.
  bool replace_bindings(const std::vector<ShortcutBinding>& bindings);

  // Registers a capture for `target` and forgets the keys held down. "HOTKEY_CAPTURE_IN_PROGRESS"
  // while one is registered (waiting for keys, or finished and not yet cancelled).
  CaptureReceiver start_capture(std::string session_id, ShortcutTarget target);
  // Unregisters the capture named exactly `session_id`, answering "HOTKEY_CAPTURE_CANCELLED" to it
  // when it had no reply yet; any other capture is left alone.
  void cancel_capture(std::string_view session_id);
  bool capture_registered() const noexcept { return capture_ != CaptureState::None; }
  // The session id of the registered capture, if any.
  std::optional<std::string> capture_session() const;

  // One key event of the event tap: `key_code` went down or up, `modifiers` is the mask after it.
  KeyEventOutcome event(std::uint16_t key_code, bool pressed, std::uint16_t modifiers, bool repeat);

 private:
  enum class CaptureState { None, Active, Finished };

  void reset_matching();
  void reply(CaptureResult result);
  void drop_reply();
  KeyEventOutcome match(std::uint16_t key_code, bool pressed, std::uint16_t modifiers);
  KeyEventOutcome capture(std::uint16_t key_code, bool pressed, std::uint16_t modifiers);

  std::vector<ShortcutBinding> bindings_;
  CaptureState capture_ = CaptureState::None;
  std::shared_ptr<detail::ReplySlot> reply_;
  std::string session_id_;
  ShortcutBinding candidate_;
  std::optional<std::string_view> candidate_error_;
  bool anything_pressed_ = false;
  ShortcutTarget capture_target_ = ShortcutTarget::Dictation;
  std::optional<ShortcutBinding> active_match_;
  std::set<std::uint16_t> held_keys_;
  std::uint16_t current_modifiers_ = 0;
  bool spoiled_ = false;
};

}  // namespace quorvel::shortcuts
