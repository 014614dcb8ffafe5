/*
 * Turns key-tap events, a fallback hot key and workspace notices into calls on the core callbacks.
 * A key event is offered to the shortcut engine first, then drives the hold-key state in fn_, and
 * is answered with Drop or Pass. Results for the core leave through dispatch, which reads the
 * core's current context at once and posts the call to controls_. Tap, hot-key and chord state
 * share main_mutex_, while fn_ and refused_chords_ have locks of their own. The hot key serves
 * only until a tap is created, which unregisters it.
 */
#include "native/input/native_input.hpp"

#include <array>
#include <thread>
#include <utility>

#include "native/qv.h"

namespace quorvel::native {
namespace {

// Which flag bit says that a modifier key (or the hold key) is down after its flags-changed event.
std::optional<std::uint64_t> pressed_flag(std::uint16_t key_code) {
  // A flags-changed event does not say whether its key went down or up, so key_pressed looks for
  // this bit in the event's flags. A key not listed gives nullopt, which counts as a release.
  switch (key_code) {
    case vk::kRightCommand: return event_flag::kRightCommand;
    case vk::kLeftCommand: return event_flag::kLeftCommand;
    case vk::kLeftShift: return event_flag::kLeftShift;
    case vk::kLeftOption: return event_flag::kLeftOption;
    case vk::kLeftControl: return event_flag::kLeftControl;
    case vk::kRightShift: return event_flag::kRightShift;
    case vk::kRightOption: return event_flag::kRightOption;
    case vk::kRightControl: return event_flag::kRightControl;
    case vk::kFn: return event_flag::kSecondaryFn;
    default: return std::nullopt;
  }
}

// The modifier-mask bit of each modifier key's event flag.
struct MaskBit {
  std::uint64_t flag;
  std::uint16_t bit;
};
// Left and right keep separate bits here, and refused_chord merges them. Fn has no entry, so
// holding it never changes the mask.
constexpr std::array<MaskBit, 8> kMaskBits{{{event_flag::kLeftControl, QV_MODIFIER_LEFT_CONTROL},
                                            {event_flag::kRightControl, QV_MODIFIER_RIGHT_CONTROL},
                                            {event_flag::kLeftOption, QV_MODIFIER_LEFT_OPTION},
                                            {event_flag::kRightOption, QV_MODIFIER_RIGHT_OPTION},
                                            {event_flag::kLeftShift, QV_MODIFIER_LEFT_SHIFT},
                                            {event_flag::kRightShift, QV_MODIFIER_RIGHT_SHIFT},
                                            {event_flag::kLeftCommand, QV_MODIFIER_LEFT_COMMAND},
                                            {event_flag::kRightCommand, QV_MODIFIER_RIGHT_COMMAND}}};

// The pane of a QV_PANE_* number.
std::optional<PrivacyPane> privacy_pane(std::int32_t pane) {
  switch (pane) {
    case QV_PANE_INPUT_MONITORING: return PrivacyPane::InputMonitoring;
    case QV_PANE_ACCESSIBILITY: return PrivacyPane::Accessibility;
    case QV_PANE_MICROPHONE: return PrivacyPane::Microphone;
    default: return std::nullopt;
  }
}

bool is_key_event(TapEventType type) {
  return type == TapEventType::KeyDown || type == TapEventType::KeyUp || type == TapEventType::FlagsChanged;
}

class ExportedCore final : public CoreCallbacks {
 public:
  bool shortcut_event(std::uint16_t key_code, bool pressed, std::uint16_t modifiers, bool repeat) override {
    return quorvel_shortcut_event(key_code, pressed, modifiers, repeat);
  }
  bool recording_escape() override { return quorvel_recording_escape(); }
  std::uint64_t input_epoch() override { return quorvel_input_epoch(); }
  std::uint32_t input_kind() override { return quorvel_input_kind(); }
  std::uint64_t input_task() override { return quorvel_input_task(); }
  void fn_event(std::uint32_t kind, std::uint64_t input_epoch, std::uint64_t task, std::uint32_t flags) override {
    quorvel_fn_event(kind, input_epoch, task, flags);
  }
  void fn_event_target(std::uint32_t kind, std::int32_t pid, AxElement* element, AxElement* window,
                       std::uint64_t interaction_epoch, std::uint8_t secure, std::int64_t location, std::int64_t length,
                       std::uint64_t input_epoch, std::uint64_t task, std::uint32_t flags) override {
    quorvel_fn_event_target(kind, pid, element, window, interaction_epoch, secure, location, length, input_epoch, task,
                            flags);
  }
  std::uint32_t check_input_monitoring(bool allow_start) override {
    return quorvel_check_input_monitoring(allow_start);
  }
};

}  // namespace

CoreCallbacks& exported_core() {
  static ExportedCore core;
  return core;
}

std::uint16_t modifier_mask(std::uint64_t flags) noexcept {
  std::uint16_t mask = 0;
  for (const MaskBit& key : kMaskBits)
    if (flags & key.flag) mask |= key.bit;
  return mask;
}

bool key_pressed(const TapEvent& event) noexcept {
  switch (event.type) {
    case TapEventType::KeyDown: return true;
    case TapEventType::FlagsChanged: {
      // For left Shift, an event with kLeftShift set is the press and one without it the release,
      // even if right Shift is still held.
      const auto flag = pressed_flag(event.key_code);
      return flag && (event.flags & *flag) != 0;
    }
    default: return false;
  }
}

// The core is kept by reference and must outlive this object. Instances must be owned by a
// shared_ptr, because the hot key, microphone and workspace callbacks come back through
// weak_from_this and would otherwise do nothing.
NativeInput::NativeInput(std::shared_ptr<Desktop> desktop, CoreCallbacks& core, InputDurations durations)
    : desktop_(std::move(desktop)), core_(core), durations_(durations) {}

NativeInput::~NativeInput() {
  // Set before waiting for the lock, so that dispatch posts nothing more and a running modifier
  // poll ends at its next round.
  stopping_ = true;
  RecursiveMutexLock lock(main_mutex_);
  if (tap_exists_) desktop_->remove_key_tap(this);
  if (hot_key_registered_) desktop_->unregister_hot_key();
  if (chords_held_) desktop_->hold_chords({});
  if (lifecycle_started_) desktop_->observe_workspace(nullptr);
}

// ---- the tap ---------------------------------------------------------------------------------------

TapVerdict NativeInput::on_tap_event(const TapEvent& event) {
  // A tap that the platform switched off stays off until it is enabled again. Input may have gone
  // unseen meanwhile, so the epoch moves as if there had been an interaction.
  if (event.type == TapEventType::DisabledByTimeout || event.type == TapEventType::DisabledByUserInput) {
    raise_interaction_epoch();
    if (tap_created_) desktop_->enable_key_tap();
    return TapVerdict::Pass;
  }
  // Events from post_marked come back through the tap. Without this check a replayed hold-key
  // press would be taken as a new one and withheld again.
  if (event.user_data == kOwnEventMarker) return TapVerdict::Pass;
  if (event.type == TapEventType::LeftMouseDown || event.type == TapEventType::RightMouseDown) {
    raise_interaction_epoch();
    return TapVerdict::Pass;
  }
  if (!is_key_event(event.type)) return TapVerdict::Pass;

  const bool pressed = key_pressed(event);
  // A refused chord skips the engine but still goes through the steps below. An event the engine
  // takes ends here: it neither touches the hold-key state nor raises the epoch.
  if (!refused_chord(event) && core_.shortcut_event(event.key_code, pressed, modifier_mask(event.flags), event.repeat))
    return TapVerdict::Drop;

  if (event.type == TapEventType::FlagsChanged && event.key_code == vk::kFn) return on_fn_flags(event, pressed);
  if (event.type == TapEventType::KeyDown) {
    // Runs before the key is passed on, so that a withheld hold-key press is replayed ahead of the
    // key it modifies.
    on_key_down(event);
    const bool taken = event.key_code == vk::kEscape && core_.recording_escape();
    raise_interaction_epoch();
    return taken ? TapVerdict::Drop : TapVerdict::Pass;
  }
  return TapVerdict::Pass;
}

// Withholds the hold key's press until its meaning is clear. Where the tap can drop events, a
// press and release alone go like this: the press is saved and dropped, then the release replays
// both and sends QV_INPUT_FN_RELEASED. With commit_fn_hold in between, the release is dropped
// without a replay. With another key in between, on_key_down has already replayed the press, so
// the release passes to match it.
TapVerdict NativeInput::on_fn_flags(const TapEvent& event, bool pressed) {
  MutexLock lock(fn_mutex_);
  if (pressed) {
    if (fn_.pending || fn_.committed) return TapVerdict::Pass;
    fn_.saved_down = event;
    fn_.pending = true;
    fn_.used_as_modifier = false;
    // Let go before the calls into the core and the desktop, so that neither runs under fn_mutex_
    // and commit_fn_hold does not wait for them.
    lock.unlock();
    dispatch(QV_INPUT_FN_PRESSED);
    return TapVerdict::Drop;
  }
  if (fn_.used_as_modifier) {
    fn_.used_as_modifier = false;
    return TapVerdict::Pass;
  }
  // All three fields are cleared in one locked step, so a commit_fn_hold that comes later finds
  // nothing pending and cannot revive this hold.
  const bool was_pending = std::exchange(fn_.pending, false);
  const bool was_committed = std::exchange(fn_.committed, false);
  const std::optional<TapEvent> saved = std::exchange(fn_.saved_down, std::nullopt);
  lock.unlock();
  // A desktop that cannot drop has already given the press and this release to the application.
  if (was_pending && saved && desktop_->tap_drops_events()) {
    post_marked(*saved);
    post_marked(event);
  }
  // A release with no press on record, for example of a key already down when the tap was created,
  // goes to the application.
  if (!was_pending && !was_committed) return TapVerdict::Pass;
  dispatch(QV_INPUT_FN_RELEASED);
  return TapVerdict::Drop;
}

// A key-down that gets here while the hold key is undecided makes that key a plain modifier. For
// fn with an arrow key, the saved fn press is posted, QV_INPUT_FN_MODIFIER is sent and the arrow
// passes. Once the hold is committed, other keys leave it alone.
void NativeInput::on_key_down(const TapEvent&) {
  MutexLock lock(fn_mutex_);
  if (!fn_.pending || fn_.committed) return;
  fn_.pending = false;
  fn_.used_as_modifier = true;
  const std::optional<TapEvent> saved = std::exchange(fn_.saved_down, std::nullopt);
  lock.unlock();
  if (saved && desktop_->tap_drops_events()) post_marked(*saved);
  dispatch(QV_INPUT_FN_MODIFIER);
}

void NativeInput::post_marked(TapEvent event) {
  event.user_data = kOwnEventMarker;
  desktop_->post_key_event(event);
}

// Makes a pending press a hold: the saved event is discarded, so it can no longer be replayed. If
// the key is already up or was used as a modifier, nothing changes.
void NativeInput::commit_fn_hold() {
  MutexLock lock(fn_mutex_);
  if (!fn_.pending) return;
  fn_.pending = false;
  fn_.committed = true;
  fn_.saved_down.reset();
}

void NativeInput::dispatch(std::uint32_t kind) {
  if (stopping_) return;
  // Read now and not in the posted job, so the event keeps the context it was produced in even if
  // the queue runs behind.
  const std::uint64_t input_epoch = core_.input_epoch();
  const std::uint32_t flags = core_.input_kind();
  const std::uint64_t task = core_.input_task();
  if (kind == QV_INPUT_FN_PRESSED || kind == QV_INPUT_FALLBACK_HOTKEY) {
    // Read before asking for the frontmost application, so that an interaction in between leaves
    // this epoch behind the current one.
    const std::uint64_t seed_epoch = interaction_epoch();
    const auto frontmost = desktop_->frontmost_application();
    const std::int32_t pid = frontmost ? frontmost->pid : 0;
    // The capture runs on the queue because its reads may wait for another application, which the
    // tap's thread must not do.
    controls_.post([this, kind, pid, seed_epoch, input_epoch, flags, task] {
      FrozenTarget target;
      AxElement* element = capture_seed_target(pid, seed_epoch, target);
      core_.fn_event_target(kind, pid, element, target.window, seed_epoch, target.secure, target.location,
                            target.length, input_epoch, task, flags);
    });
    return;
  }
  controls_.post([this, kind, input_epoch, flags, task] { core_.fn_event(kind, input_epoch, task, flags); });
}

bool NativeInput::on_own_queue() const { return controls_.on_queue() || modifier_poll_.on_queue(); }

void NativeInput::drain() {
  // A poll job can still dispatch into controls_, so the polls finish first. In the other order
  // such an event could be left undelivered.
  modifier_poll_.drain();
  controls_.drain();
}

bool NativeInput::start_fn_monitor() {
  RecursiveMutexLock lock(main_mutex_);
  return start_fn_monitor_locked();
}

bool NativeInput::start_fn_monitor_locked() {
  if (tap_exists_) {
    if (!desktop_->key_tap_enabled()) desktop_->enable_key_tap();
    return desktop_->key_tap_enabled();
  }
  if (!desktop_->create_key_tap(this)) return false;
  tap_exists_ = true;
  // Mirrors tap_exists_ as an atomic for code that does not hold main_mutex_, such as on_tap_event
  // and the modifier poll.
  tap_created_ = true;
  if (hot_key_registered_) {
    desktop_->unregister_hot_key();
    hot_key_registered_ = false;
  }
  hold_chords_locked();
  return desktop_->key_tap_enabled();
}

std::uint32_t NativeInput::set_shortcut_chords(std::vector<KeyChord> chords) {
  RecursiveMutexLock lock(main_mutex_);
  chords_ = std::move(chords);
  if (tap_exists_) hold_chords_locked();
  return chords_refused_ ? QV_INPUT_MONITORING_START_FAILED : 0;
}

void NativeInput::hold_chords_locked() {
  if (desktop_->tap_drops_events()) return;
  std::vector<KeyChord> refused = desktop_->hold_chords(chords_);
  chords_refused_ = !refused.empty();
  chords_held_ = !chords_.empty();
  // A lock of its own lets the tap's thread read the refused chords without waiting for
  // main_mutex_, which check_input_monitoring holds while it asks the core.
  MutexLock lock(refused_mutex_);
  refused_chords_ = std::move(refused);
}

// A key event of a chord another program holds: its key, with the modifiers of the chord on either
// side (a held chord cannot tell left from right either).
bool NativeInput::refused_chord(const TapEvent& event) {
  if (event.type != TapEventType::KeyDown && event.type != TapEventType::KeyUp) return false;
  // Widens a mask so that either side of a modifier sets both bits. A chord stored with left
  // Control then matches an event with right Control, while an extra Shift makes the masks differ.
  const auto sides = [](std::uint16_t mask) {
    std::uint16_t both = 0;
    for (const std::uint16_t pair : modifier_pair::kAll)
      if (mask & pair) both |= pair;
    return both;
  };
  const std::uint16_t held = sides(modifier_mask(event.flags));
  MutexLock lock(refused_mutex_);
  for (const KeyChord& chord : refused_chords_)
    if (chord.key_code == event.key_code && sides(chord.modifiers) == held) return true;
  return false;
}

bool NativeInput::tap_running() {
  RecursiveMutexLock lock(main_mutex_);
  return tap_running_locked();
}

bool NativeInput::tap_running_locked() { return tap_exists_ && desktop_->key_tap_enabled(); }

std::uint32_t NativeInput::check_input_monitoring(bool allow_start) {
  RecursiveMutexLock lock(main_mutex_);
  return core_.check_input_monitoring(allow_start);
}

std::uint32_t NativeInput::check_input_monitoring_on_main(bool allow_start) {
  RecursiveMutexLock lock(main_mutex_);
  std::uint32_t status = 0;
  if (desktop_->listen_event_access()) status |= QV_INPUT_MONITORING_GRANTED;
  const bool trusted = desktop_->accessibility_trusted();
  if (trusted) status |= QV_INPUT_MONITORING_TRUSTED;
  if (tap_running_locked()) {
    status |= QV_INPUT_MONITORING_TAP_RUNNING;
    // A chord another program holds cannot be kept from the applications: the start is incomplete.
    return chords_refused_ ? status | QV_INPUT_MONITORING_START_FAILED : status;
  }
  if (allow_start && trusted)
    status |= start_fn_monitor_locked() ? QV_INPUT_MONITORING_TAP_RUNNING : QV_INPUT_MONITORING_START_FAILED;
  // Tested after the start, which may just have handed over the chords. A new tap with one refused
  // chord answers both QV_INPUT_MONITORING_TAP_RUNNING and QV_INPUT_MONITORING_START_FAILED.
  if (chords_refused_) status |= QV_INPUT_MONITORING_START_FAILED;
  return status;
}

// ---- the fallback hot key ------------------------------------------------------------------------------

bool NativeInput::start_fallback_hotkey() {
  RecursiveMutexLock lock(main_mutex_);
  if (hot_key_registered_ || tap_exists_) return true;
  // A strong pointer in the desktop's callback would keep this object alive, and the destructor
  // that unregisters the hot key would not run.
  std::weak_ptr<NativeInput> weak = weak_from_this();
  hot_key_registered_ = desktop_->register_hot_key(vk::kSpace, event_flag::kOption, [weak] {
    if (auto self = weak.lock()) self->fallback_hotkey_released();
  });
  return hot_key_registered_;
}

bool NativeInput::fallback_hotkey_registered() const {
  RecursiveMutexLock lock(main_mutex_);
  return hot_key_registered_;
}

void NativeInput::fallback_hotkey_released() {
  if (tap_created_ || stopping_) return;
  modifier_poll_.post([this] { poll_modifiers_then_toggle(); });
}

// Waits until no modifier is down before reporting the hot key, on a queue of its own because it
// sleeps. The default 1500 polls of 20 ms give about 30 seconds; if a modifier is still down then,
// nothing is sent.
void NativeInput::poll_modifiers_then_toggle() {
  for (int poll = 0; poll < durations_.modifier_polls; ++poll) {
    if (stopping_) return;
    if ((desktop_->modifier_flags() & event_flag::kAnyModifier) == 0) {
      if (!tap_created_) dispatch(QV_INPUT_FALLBACK_HOTKEY);
      return;
    }
    std::this_thread::sleep_for(durations_.modifier_poll_interval);
  }
}

// ---- permissions and lifecycle ------------------------------------------------------------------------

bool NativeInput::request_input_monitoring() {
  RecursiveMutexLock lock(main_mutex_);
  if (desktop_->listen_event_access()) return true;
  return desktop_->request_listen_event_access();
}

std::int32_t NativeInput::microphone_status() {
  switch (desktop_->microphone_authorization()) {
    case MicrophoneAuthorization::Authorized: return QV_MICROPHONE_AUTHORIZED;
    case MicrophoneAuthorization::Denied:
    case MicrophoneAuthorization::Restricted: return QV_MICROPHONE_DENIED;
    default: return QV_MICROPHONE_NOT_DETERMINED;
  }
}

void NativeInput::request_microphone() {
  std::weak_ptr<NativeInput> weak = weak_from_this();
  desktop_->request_microphone([weak](bool) {
    if (auto self = weak.lock()) self->dispatch(QV_INPUT_MICROPHONE_ANSWERED);
  });
}

bool NativeInput::open_permission_settings(std::int32_t pane) {
  const std::optional<PrivacyPane> opened = privacy_pane(pane);
  if (!opened) return false;
  RecursiveMutexLock lock(main_mutex_);
  return desktop_->open_privacy_settings(*opened);
}

void NativeInput::start_lifecycle_monitor() {
  RecursiveMutexLock lock(main_mutex_);
  if (lifecycle_started_.exchange(true)) return;
  const auto frontmost = desktop_->frontmost_application();
  // The observer reports only later activations, so the application in front now is recorded here,
  // unless it is this process or not a regular one.
  if (frontmost && frontmost->pid != desktop_->current_process_id() &&
      frontmost->activation_policy == ActivationPolicy::Regular)
    previous_application_ = frontmost;
  std::weak_ptr<NativeInput> weak = weak_from_this();
  desktop_->observe_workspace([weak](const WorkspaceEvent& event) {
    if (auto self = weak.lock()) self->on_workspace(event);
  });
}

void NativeInput::on_workspace(const WorkspaceEvent& event) {
  if (event.notice != WorkspaceNotice::ApplicationActivated) {
    dispatch(QV_INPUT_SLEEP_OR_LOCK);
    return;
  }
  if (!event.application || event.application->pid == desktop_->current_process_id()) return;
  raise_interaction_epoch();
  // Other kinds of application have raised the epoch by now but are not remembered as the previous
  // one.
  if (event.application->activation_policy != ActivationPolicy::Regular) return;
  RecursiveMutexLock lock(main_mutex_);
  previous_application_ = event.application;
}

bool NativeInput::previous_application_active(std::int32_t pid) {
  std::optional<RunningApplication> previous;
  {
    RecursiveMutexLock lock(main_mutex_);
    previous = previous_application_;
  }
  if (!previous || previous->pid != pid || !desktop_->application_running(pid)) return false;
  const auto frontmost = desktop_->frontmost_application();
  return frontmost && frontmost->pid == pid;
}

}  // namespace quorvel::native
