// The native input path over one Desktop: the key tap with the hold-key state machine, the own-event
// marker, the interaction epoch, the fallback hot key with its release poll, the permission probes,
// the lifecycle monitor and the frozen insertion target. Input events go to the core one at a time,
// in production order, on the controls queue. Thread-safe. The tap's handler runs on the desktop's
// event thread and never waits for the core: it calls only the core's non-blocking shortcut and
// Escape callbacks. The "main" mutex stands for the platform's main thread: tap creation, the hot
// key and the lifecycle monitor's state are changed under it, never while the core is called.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/mutex.hpp"
#include "native/desktop/desktop.hpp"
#include "native/input/serial_queue.hpp"
#include "native/insertion/delivery_trace.hpp"

namespace quorvel::native {

// Written into the user-data field of every keyboard event the native layer posts itself.
inline constexpr std::uint64_t kOwnEventMarker = 0x5156'4F57'4E45'5654;  // "QVOWNEVT"

// The core's end of the input path. exported_core() calls the quorvel_ callbacks of native/qv.h;
// tests pass their own.
class CoreCallbacks {
 public:
  virtual ~CoreCallbacks() = default;
  virtual bool shortcut_event(std::uint16_t key_code, bool pressed, std::uint16_t modifiers, bool repeat) = 0;
  virtual bool recording_escape() = 0;
  virtual std::uint64_t input_epoch() = 0;
  virtual std::uint32_t input_kind() = 0;
  virtual std::uint64_t input_task() = 0;
  virtual void fn_event(std::uint32_t kind, std::uint64_t input_epoch, std::uint64_t task, std::uint32_t flags) = 0;
  // `element` and `window` carry one reference each, owned by the callee.
  virtual void fn_event_target(std::uint32_t kind, std::int32_t pid, AxElement* element, AxElement* window,
                               std::uint64_t interaction_epoch, std::uint8_t secure, std::int64_t location,
                               std::int64_t length, std::uint64_t input_epoch, std::uint64_t task,
                               std::uint32_t flags) = 0;
  virtual std::uint32_t check_input_monitoring(bool allow_start) = 0;
};

CoreCallbacks& exported_core();

struct InputDurations {
  std::chrono::milliseconds modifier_poll_interval{20};
  int modifier_polls = 1500;
  std::chrono::milliseconds app_wide_timeout{80};  // application-wide and system-wide reads
  std::chrono::milliseconds element_timeout{30};   // reads on a captured element
};

// What a freeze answers besides the element.
struct FrozenTarget {
  std::int32_t pid = 0;
  std::uint8_t secure = 0;
  std::int64_t location = -1;
  std::int64_t length = -1;
  AxElement* window = nullptr;  // one reference, owned by the receiver
  std::uint64_t epoch = 0;
};

class NativeInput : public std::enable_shared_from_this<NativeInput>, private TapHandler {
 public:
  NativeInput(std::shared_ptr<Desktop> desktop, CoreCallbacks& core, InputDurations durations = {});
  NativeInput(const NativeInput&) = delete;
  NativeInput& operator=(const NativeInput&) = delete;
  ~NativeInput() override;

  Desktop& desktop() const noexcept { return *desktop_; }
  const InputDurations& durations() const noexcept { return durations_; }
  // The delivery trace of the targets this input captures.
  DeliveryTrace& trace() noexcept { return trace_; }

  std::uint64_t interaction_epoch() const noexcept { return epoch_.load(); }
  void raise_interaction_epoch() noexcept { epoch_.fetch_add(1); }

  // ---- the tap and the fallback hot key
  bool start_fn_monitor();
  std::uint32_t check_input_monitoring(bool allow_start);
  std::uint32_t check_input_monitoring_on_main(bool allow_start);
  void commit_fn_hold();
  bool start_fallback_hotkey();
  bool tap_running();
  bool fallback_hotkey_registered() const;

  // ---- the shortcut chords
  // The chords of the configured shortcuts. Where the tap cannot drop events the desktop holds them
  // while the tap exists, so that the focused application never sees them; the tap still delivers
  // their key events to the core. Replaces the previous chords (released ones are let go). Answers
  // QV_INPUT_MONITORING_START_FAILED while another program holds one of them, else 0; the
  // input-monitoring status carries the same bit. The key events of a chord another program holds
  // never reach the shortcut engine: that program acts on them.
  std::uint32_t set_shortcut_chords(std::vector<KeyChord> chords);

  // ---- permissions and lifecycle
  bool request_input_monitoring();
  std::int32_t microphone_status();
  void request_microphone();
  bool open_permission_settings(std::int32_t pane);
  void start_lifecycle_monitor();
  bool lifecycle_started() const noexcept { return lifecycle_started_.load(); }
  bool previous_application_active(std::int32_t pid);

  // ---- the insertion target
  bool capture_target_seed(std::int32_t* pid, std::uint64_t* epoch);
  // The focused element (one reference, or null); `out` receives the rest. `out.secure` is read as
  // the starting value and kept when the capture is not accepted.
  AxElement* capture_seed_target(std::int32_t pid, std::uint64_t epoch, FrozenTarget& out);
  AxElement* capture_recording_target(FrozenTarget& out);

  // Waits until every input event produced so far has reached the core.
  void drain();
  // Whether the caller runs on one of this input's own queues.
  bool on_own_queue() const;

 private:
  struct FnState {
    bool pending = false;
    bool committed = false;
    bool used_as_modifier = false;
    std::optional<TapEvent> saved_down;
  };

  TapVerdict on_tap_event(const TapEvent& event) override;
  TapVerdict on_fn_flags(const TapEvent& event, bool pressed);
  void on_key_down(const TapEvent& event);
  void post_marked(TapEvent event);
  void dispatch(std::uint32_t kind);
  void fallback_hotkey_released();
  void poll_modifiers_then_toggle();
  void on_workspace(const WorkspaceEvent& event);
  bool start_fn_monitor_locked() QV_REQUIRES(main_mutex_);
  bool tap_running_locked() QV_REQUIRES(main_mutex_);
  // With the tap in place (so the fallback hot key is gone).
  void hold_chords_locked() QV_REQUIRES(main_mutex_);
  bool refused_chord(const TapEvent& event);

  const std::shared_ptr<Desktop> desktop_;
  CoreCallbacks& core_;
  const InputDurations durations_;
  DeliveryTrace trace_;

  std::atomic<std::uint64_t> epoch_{0};

  Mutex fn_mutex_;
  FnState fn_ QV_GUARDED_BY(fn_mutex_);

  // Recursive: the core's input-monitoring check, called under it, comes back for the status.
  mutable RecursiveMutex main_mutex_;
  bool tap_exists_ QV_GUARDED_BY(main_mutex_) = false;
  bool hot_key_registered_ QV_GUARDED_BY(main_mutex_) = false;
  std::atomic<bool> tap_created_{false};
  std::vector<KeyChord> chords_ QV_GUARDED_BY(main_mutex_);
  bool chords_held_ QV_GUARDED_BY(main_mutex_) = false;
  bool chords_refused_ QV_GUARDED_BY(main_mutex_) = false;
  Mutex refused_mutex_;  // taken alone, by the tap's thread too
  std::vector<KeyChord> refused_chords_ QV_GUARDED_BY(refused_mutex_);

  std::atomic<bool> lifecycle_started_{false};
  std::optional<RunningApplication> previous_application_ QV_GUARDED_BY(main_mutex_);

  std::atomic<bool> stopping_{false};
  SerialQueue controls_{"qv-controls"};
  SerialQueue modifier_poll_{"qv-hotkey-poll"};
};

// The 16-bit modifier mask of the shortcut engine from an event's flags (one bit per physical key).
std::uint16_t modifier_mask(std::uint64_t flags) noexcept;
// Whether a key event counts as a press.
bool key_pressed(const TapEvent& event) noexcept;

}  // namespace quorvel::native
