// The desktop the native layer observes and drives: running applications and the frontmost one,
// the key-event tap with pass/drop verdicts, synthetic key events, one global hot key, the
// modifier state, accessibility elements, permissions and workspace notifications. The platform
// holds the one the qv_ functions read. Implementations are thread-safe; they call handlers without
// their own locks held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "native/qv.h"

namespace quorvel::native {

enum class ActivationPolicy { Regular, Accessory, Prohibited };

struct RunningApplication {
  std::int32_t pid = 0;
  std::optional<std::string> bundle_id;
  std::optional<std::string> bundle_path;  // as the system reports it, links not resolved
  std::optional<std::string> executable_path;
  ActivationPolicy activation_policy = ActivationPolicy::Regular;
  friend bool operator==(const RunningApplication&, const RunningApplication&) = default;
};

// ---- key events ----------------------------------------------------------------------------------

// Event types as the tap sees them (the values are the system's).
enum class TapEventType : std::uint32_t {
  LeftMouseDown = 1,
  RightMouseDown = 3,
  KeyDown = 10,
  KeyUp = 11,
  FlagsChanged = 12,
  DisabledByTimeout = 0xFFFFFFFE,
  DisabledByUserInput = 0xFFFFFFFF,
};

// Device-dependent modifier flag bits, the secondary-fn bit and the combined-session modifier bits.
namespace event_flag {
inline constexpr std::uint64_t kLeftControl = 0x01;
inline constexpr std::uint64_t kLeftShift = 0x02;
inline constexpr std::uint64_t kRightShift = 0x04;
inline constexpr std::uint64_t kLeftCommand = 0x08;
inline constexpr std::uint64_t kRightCommand = 0x10;
inline constexpr std::uint64_t kLeftOption = 0x20;
inline constexpr std::uint64_t kRightOption = 0x40;
inline constexpr std::uint64_t kRightControl = 0x2000;
inline constexpr std::uint64_t kShift = 0x20000;
inline constexpr std::uint64_t kControl = 0x40000;
inline constexpr std::uint64_t kOption = 0x80000;
inline constexpr std::uint64_t kCommand = 0x100000;
inline constexpr std::uint64_t kAnyModifier = 0x1E0000;
inline constexpr std::uint64_t kSecondaryFn = 0x800000;
}  // namespace event_flag

// The bits of a modifier mask (QV_MODIFIER_*) that stand for one modifier of either side.
namespace modifier_pair {
inline constexpr std::uint16_t kControl = QV_MODIFIER_LEFT_CONTROL | QV_MODIFIER_RIGHT_CONTROL;
inline constexpr std::uint16_t kOption = QV_MODIFIER_LEFT_OPTION | QV_MODIFIER_RIGHT_OPTION;
inline constexpr std::uint16_t kShift = QV_MODIFIER_LEFT_SHIFT | QV_MODIFIER_RIGHT_SHIFT;
inline constexpr std::uint16_t kCommand = QV_MODIFIER_LEFT_COMMAND | QV_MODIFIER_RIGHT_COMMAND;
inline constexpr std::uint16_t kAll[] = {kControl, kOption, kShift, kCommand};
}  // namespace modifier_pair

// The virtual key codes the native layer names, those of native/qv.h.
namespace vk {
inline constexpr std::uint16_t kSpace = QV_KEY_SPACE;
inline constexpr std::uint16_t kEscape = QV_KEY_ESCAPE;
inline constexpr std::uint16_t kRightCommand = QV_KEY_RIGHT_COMMAND;
inline constexpr std::uint16_t kLeftCommand = QV_KEY_LEFT_COMMAND;
inline constexpr std::uint16_t kLeftShift = QV_KEY_LEFT_SHIFT;
inline constexpr std::uint16_t kCapsLock = QV_KEY_CAPS_LOCK;
inline constexpr std::uint16_t kLeftOption = QV_KEY_LEFT_OPTION;
inline constexpr std::uint16_t kLeftControl = QV_KEY_LEFT_CONTROL;
inline constexpr std::uint16_t kRightShift = QV_KEY_RIGHT_SHIFT;
inline constexpr std::uint16_t kRightOption = QV_KEY_RIGHT_OPTION;
inline constexpr std::uint16_t kRightControl = QV_KEY_RIGHT_CONTROL;
inline constexpr std::uint16_t kFn = QV_KEY_FN;
// A physical key that has no virtual key code; no binding can name it.
inline constexpr std::uint16_t kUnknown = QV_KEY_UNKNOWN;
}  // namespace vk

struct TapEvent {
  TapEventType type = TapEventType::KeyDown;
  std::uint16_t key_code = 0;
  std::uint64_t flags = 0;
  bool repeat = false;
  std::uint64_t user_data = 0;  // the source-user-data field; the own-event marker on our own posts
  friend bool operator==(const TapEvent&, const TapEvent&) = default;
};

enum class TapVerdict { Pass, Drop };

// A chord of the shortcut engine: a key code and the modifier mask of its physical keys (0x01 left
// Control ... 0x80 right Command).
struct KeyChord {
  std::uint16_t key_code = 0;
  std::uint16_t modifiers = 0;
  friend bool operator==(const KeyChord&, const KeyChord&) = default;
};

// Sees every event of a running tap, on the desktop's event thread, and must answer at once.
class TapHandler {
 public:
  virtual ~TapHandler() = default;
  virtual TapVerdict on_tap_event(const TapEvent& event) = 0;
};

// ---- accessibility -------------------------------------------------------------------------------

// An element's position and size ("AXPosition", "AXSize") in screen coordinates, origin at the top left.
struct ElementFrame {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct TextRange {
  std::int64_t location = 0;  // UTF-16 units
  std::int64_t length = 0;
  friend bool operator==(const TextRange&, const TextRange&) = default;
};

// Accessibility error codes of a read (the system's values).
enum class AxStatus : std::int32_t {
  NoError = 0,
  Failure = -25200,
  IllegalArgument = -25201,
  InvalidElement = -25202,
  CannotComplete = -25204,
  AttributeUnsupported = -25205,
  NotImplemented = -25208,
  NoValue = -25212,
  ParameterizedAttributeUnsupported = -25213,
};

// One accessibility element (an application, a window or a control), reference counted: a handle
// handed out carries one reference; retain() adds one, release() drops one and destroys the handle
// at zero. Every read is bounded by the element's messaging time-out and answers nothing (or
// a failing status) when the owner does not answer in time. Reads are thread-safe.
class AxElement {
 public:
  void retain() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  void set_messaging_timeout(std::chrono::milliseconds timeout) noexcept {
    timeout_ms_.store(timeout.count(), std::memory_order_relaxed);
  }
  std::chrono::milliseconds messaging_timeout() const noexcept {
    return std::chrono::milliseconds(timeout_ms_.load(std::memory_order_relaxed));
  }

  virtual std::optional<std::int32_t> pid() = 0;
  virtual std::optional<std::string> role() = 0;  // "AXTextField", "AXSecureTextField", "AXWindow", ...
  virtual std::optional<std::string> subrole() = 0;
  // Another element of the same tree (one reference owned by the caller), or null.
  virtual AxElement* focused_ui_element() = 0;  // of an application or the system-wide element
  virtual AxElement* focused_window() = 0;      // of an application
  virtual AxElement* window() = 0;              // of a control
  virtual std::optional<TextRange> selected_range(AxStatus* status) = 0;
  virtual std::optional<bool> editable() = 0;
  // Whether both handles name the same element of the same application.
  virtual bool same_as(AxElement& other) = 0;

  // Text reads of a text control, counted in UTF-16 units; each writes the read's status.
  // "AXValue", "AXNumberOfCharacters", "AXStringForRange", "AXSelectedText".
  virtual std::optional<std::u16string> value(AxStatus* status) { return unsupported<std::u16string>(status); }
  virtual std::optional<std::int64_t> character_count(AxStatus* status) { return unsupported<std::int64_t>(status); }
  virtual std::optional<std::u16string> string_for_range(TextRange, AxStatus* status) {
    if (status) *status = AxStatus::ParameterizedAttributeUnsupported;
    return std::nullopt;
  }
  virtual std::optional<std::u16string> selected_text(AxStatus* status) { return unsupported<std::u16string>(status); }
  // Writes "AXSelectedTextRange".
  virtual AxStatus set_selected_range(TextRange) { return AxStatus::AttributeUnsupported; }
  virtual std::optional<bool> enabled() { return std::nullopt; }
  // Nothing when either value cannot be read.
  virtual std::optional<ElementFrame> screen_frame() { return std::nullopt; }
  virtual std::optional<bool> read_only() { return std::nullopt; }
  // Whether "AXSelectedText" and "AXValue" can be set, with the query's status.
  virtual bool selected_text_settable(AxStatus* status) { return unsupported<bool>(status).has_value(); }
  virtual bool value_settable(AxStatus* status) { return unsupported<bool>(status).has_value(); }

 protected:
  AxElement() = default;
  virtual ~AxElement() = default;

  template <class T>
  static std::optional<T> unsupported(AxStatus* status) {
    if (status) *status = AxStatus::AttributeUnsupported;
    return std::nullopt;
  }

 private:
  std::atomic<int> refs_{1};
  std::atomic<std::int64_t> timeout_ms_{80};
};

// Owns one reference of an element.
class AxRef {
 public:
  AxRef() = default;
  explicit AxRef(AxElement* adopted) noexcept : element_(adopted) {}
  AxRef(const AxRef& other) noexcept : element_(other.element_) {
    if (element_) element_->retain();
  }
  AxRef(AxRef&& other) noexcept : element_(std::exchange(other.element_, nullptr)) {}
  AxRef& operator=(AxRef other) noexcept {
    std::swap(element_, other.element_);
    return *this;
  }
  ~AxRef() {
    if (element_) element_->release();
  }
  AxElement* get() const noexcept { return element_; }
  AxElement* operator->() const noexcept { return element_; }
  AxElement& operator*() const noexcept { return *element_; }
  explicit operator bool() const noexcept { return element_ != nullptr; }
  // Hands the reference to the caller.
  AxElement* take() noexcept { return std::exchange(element_, nullptr); }

 private:
  AxElement* element_ = nullptr;
};

// ---- the clipboard -------------------------------------------------------------------------------

// One clipboard item: each of its types with that type's data, in the order the owner offers them.
using ClipboardItem = std::vector<std::pair<std::string, std::string>>;
using ClipboardItems = std::vector<ClipboardItem>;

// What reading the whole clipboard gave: every item, or why it cannot be kept.
struct ClipboardSnapshot {
  enum class Outcome {
    Read,        // `items` holds every item with every type's data
    Unreadable,  // a type's data could not be read
    TooLarge,    // the data exceed the limit
    TimedOut,    // the owner did not give everything before the deadline
  };
  Outcome outcome = Outcome::Read;
  ClipboardItems items;
};

// Supplies the text of a lazily written clipboard item when a reader asks for it; called on the
// clipboard's thread, any number of times.
class ClipboardProvider {
 public:
  virtual ~ClipboardProvider() = default;
  virtual std::optional<std::string> provide(const std::string& type) = 0;
};

// The key that plays the fn key's role on a keyboard without one: its name, and the name that was
// asked for when that named no key of the keyboard (the default then stands in).
struct HoldKey {
  std::string name;
  std::optional<std::string> refused;
};

// ---- workspace -----------------------------------------------------------------------------------

enum class WorkspaceNotice { ApplicationActivated, WillSleep, SessionResigned, ScreenLocked };

struct WorkspaceEvent {
  WorkspaceNotice notice = WorkspaceNotice::ApplicationActivated;
  std::optional<RunningApplication> application;  // for ApplicationActivated
};

// Microphone authorisation as the system reports it.
enum class MicrophoneAuthorization { NotDetermined, Authorized, Denied, Restricted };

// The desktop's settings for one permission source.
enum class PrivacyPane { InputMonitoring, Accessibility, Microphone };

// ---- the desktop ---------------------------------------------------------------------------------

class Desktop {
 public:
  virtual ~Desktop() = default;

  virtual std::int32_t current_process_id() const = 0;
  virtual std::optional<RunningApplication> frontmost_application() = 0;
  // Whether the process still runs.
  virtual bool application_running(std::int32_t pid) = 0;
  // The title of the focused window of `pid`: nothing when there is none, it is not a string, or
  // the application does not answer within `timeout`.
  virtual std::optional<std::string> focused_window_title(std::int32_t pid, std::chrono::milliseconds timeout) = 0;

  // Permissions: probes never prompt; requests may show the system's prompt.
  virtual bool listen_event_access() = 0;
  virtual bool request_listen_event_access() = 0;
  virtual bool accessibility_trusted() = 0;
  virtual bool request_accessibility() = 0;
  virtual MicrophoneAuthorization microphone_authorization() = 0;
  // Asks for microphone access; `answered` runs once with the answer, on any thread, maybe much later.
  virtual void request_microphone(std::function<void(bool granted)> answered) = 0;
  // Opens the desktop's own settings for `pane`; false when there are none to open.
  virtual bool open_privacy_settings(PrivacyPane pane) = 0;
  // Secure event input is on (a password field has the keyboard focus somewhere).
  virtual bool secure_input_active() = 0;

  // The key-event tap: created once (false when the process may not tap events), then
  // `handler` sees every event until the desktop ends; a disabled tap sees nothing.
  virtual bool create_key_tap(TapHandler* handler) = 0;
  // Stops calling `handler` (its owner ends).
  virtual void remove_key_tap(TapHandler* handler) = 0;
  virtual bool key_tap_enabled() = 0;
  virtual void enable_key_tap() = 0;
  // Whether a Drop verdict keeps the event from the applications. Where it cannot, every event has
  // already reached the focused application when the handler sees it.
  virtual bool tap_drops_events() = 0;
  // Posts a synthetic keyboard event carrying `event.user_data`; the tap sees it like any other.
  virtual void post_key_event(const TapEvent& event) = 0;
  // The combined-session modifier flags of this moment (event_flag::kShift ... kCommand).
  virtual std::uint64_t modifier_flags() = 0;

  // One global hot key (a virtual key code and event_flag modifier bits); `released` runs on the
  // desktop's event thread when the hot key is released. False when another program holds the
  // chord or the desktop refuses it.
  virtual bool register_hot_key(std::uint16_t key_code, std::uint64_t modifiers, std::function<void()> released) = 0;
  virtual void unregister_hot_key() = 0;
  // The hold key of a desktop whose keyboard has no fn key of its own; nothing where it has one.
  virtual std::optional<HoldKey> hold_key() { return std::nullopt; }
  // Where the tap cannot drop events, the desktop keeps the shortcut chords from the focused
  // application itself (their key events still reach the tap). Replaces the chords held before,
  // releasing the ones no longer given; answers the given chords it could not hold (another program
  // holds them, the keyboard has no such key, or the display is gone).
  virtual std::vector<KeyChord> hold_chords(const std::vector<KeyChord>&) { return {}; }

  // Workspace notifications (activations, sleep, session resignation, screen lock), delivered on
  // the desktop's event thread to the one observer, from now on.
  virtual void observe_workspace(std::function<void(const WorkspaceEvent&)> observer) = 0;

  // Accessibility: the application element of `pid` and the system-wide element, with
  // `timeout` as their messaging time-out (one reference owned by the caller), or null.
  virtual AxRef application_element(std::int32_t pid, std::chrono::milliseconds timeout) = 0;
  virtual AxRef system_wide_element(std::chrono::milliseconds timeout) = 0;

  // The general clipboard. The change count moves on every change of its content (ours included).
  virtual std::int64_t clipboard_change_count() = 0;
  // Every item with every type's data, all within `within`; a type that cannot be read, data of more
  // than `limit` bytes in total or an owner slower than `within` give the outcome instead. Reading
  // never leaves the owner with a transfer half done, unless the owner outlasts `within`.
  virtual ClipboardSnapshot read_clipboard(std::size_t limit, std::chrono::milliseconds within) = 0;
  // Replaces the content with one plain-text item supplied by `provider` when a reader asks;
  // answers the change count right after the write, nothing when the write failed.
  virtual std::optional<std::int64_t> write_clipboard_lazily(std::shared_ptr<ClipboardProvider> provider) = 0;
  // Replaces the content with `items` (none: the clipboard is left empty); false on failure.
  virtual bool write_clipboard(const ClipboardItems& items) = 0;
  // Replaces the content with `text` as plain text.
  virtual bool write_clipboard_text(const std::string& text) = 0;
  // At the program's end: while this program serves the clipboard, asks the clipboard manager (where
  // one runs) to keep it, and serves it until the manager has it or `within` passed. True when the
  // manager took it; false without a manager, when the clipboard is another program's, or where the
  // system keeps the clipboard itself.
  virtual bool hand_over_clipboard(std::chrono::milliseconds) { return false; }

  // Whether this process may post synthetic events.
  virtual bool post_event_allowed() { return true; }
  // Posts the paste keystroke (carrying `marker`) to the keyboard focus of `pid` only; false when
  // the focus belongs to another process or the keys could not be posted.
  virtual bool post_paste(std::int32_t pid, std::uint64_t marker) = 0;
};

}  // namespace quorvel::native
