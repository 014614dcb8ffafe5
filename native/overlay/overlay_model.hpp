// The recording overlay as a model: states and their end-of-state timers, task-id ordering, level bars,
// layout on the presentation screen, hover, drag with the stored placement, preview and suppression.
// The window reads the view fields after each call. Main thread only (not thread-safe); time comes
// from the injected clock and the window calls poll() when next_deadline() passes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "native/presentation/clock.hpp"
#include "native/presentation/geometry.hpp"
#include "native/qv.h"

namespace quorvel::native {

// Overlay state codes, as the session sends them (QV_OVERLAY_*).
enum OverlayState : std::int32_t {
  kOverlayIdle = QV_OVERLAY_IDLE,
  kOverlayArming = QV_OVERLAY_ARMING,
  kOverlayRecording = QV_OVERLAY_RECORDING,
  kOverlayFinalizing = QV_OVERLAY_FINALIZING,
  kOverlayProcessing = QV_OVERLAY_PROCESSING,
  kOverlayDelivering = QV_OVERLAY_DELIVERING,
  kOverlaySucceeded = QV_OVERLAY_SUCCEEDED,
  kOverlayFailed = QV_OVERLAY_FAILED,
  kOverlayConfirmed = QV_OVERLAY_CONFIRMED,
  kOverlayResultKept = QV_OVERLAY_RESULT_KEPT,
  kOverlayCancelled = QV_OVERLAY_CANCELLED,
};

struct OverlayTimings {
  std::chrono::milliseconds succeeded{650};
  std::chrono::milliseconds failed{2000};
  std::chrono::milliseconds result_kept{10000};
  std::chrono::milliseconds cancelled{1500};
  std::chrono::milliseconds preview{15000};
  std::chrono::milliseconds animation_tick{16};
  std::chrono::milliseconds move_animation{120};
};

inline constexpr std::size_t kOverlayBars = 7;
inline constexpr double kBarMin = 3;
inline constexpr double kBarMax = 21;
inline const TextStyle kOverlayLabelStyle{11, FontWeight::Semibold, 14};
inline constexpr std::string_view kDefaultOverlayShortcut = "\u2325 Space";

// What a mouse release asks of the core.
struct OverlayRelease {
  enum class Kind { None, CopyResult, Position } kind = Kind::None;
  std::uint64_t task_id = 0;  // CopyResult
  std::uint32_t display = 0;  // Position
  std::int64_t x = 0, y = 0;  // Position, relative to the display's work area
};

class OverlayModel {
 public:
  OverlayModel(const Clock& clock, const TextMeasure& measure, OverlayTimings timings = {});

  // The machine's screens, the main one first; a refresh follows.
  void set_screens(Screens screens);
  const Screens& screens() const { return screens_; }

  // Applies a state for a task (8 becomes 6); false when ordering or de-duplication dropped it.
  bool apply_state(std::int32_t state, std::uint64_t task_id);
  void level(std::uint64_t task_id, float level);
  // The presentation display becomes the screen holding `point`; unchanged when none does.
  void target_point(Point point);
  // Stores a configuration object and refreshes; false (and nothing changes) unless it parses to one.
  bool configure(std::string_view json_text);
  void preview();
  void set_suppressed(bool suppressed);
  void restore_result(std::uint64_t task_id);
  void shutdown();

  // Fires the end-of-state and preview timers that are due.
  void poll();
  std::optional<std::chrono::steady_clock::time_point> next_deadline() const;
  // One 16 ms step of the bars and the dots.
  void animation_tick();

  // Pointer events; `inside` says whether the pointer is over the overlay.
  void mouse_entered(bool inside);
  void mouse_exited(bool inside);
  void mouse_down(Point mouse);
  void mouse_dragged(Point mouse);
  OverlayRelease mouse_up();

  // The screen to present on: the presentation display, else the main screen, else none.
  std::optional<Screen> presentation_screen() const;

  // View.
  std::int32_t state() const { return state_; }
  std::uint64_t task_id() const { return task_id_; }
  std::uint32_t presentation_display() const { return display_; }
  bool panel_exists() const { return panel_exists_; }
  bool visible() const { return visible_; }
  bool ignores_mouse() const { return state_ != kOverlayIdle && state_ != kOverlayResultKept; }
  bool animating() const { return animating_; }
  bool hovering() const { return hovering_; }
  bool previewing() const { return preview_; }
  bool suppressed() const { return suppressed_; }
  bool anchor() const { return state_ == kOverlayIdle && !hovering_ && !preview_; }
  Rect frame() const { return frame_; }
  bool frame_animated() const { return frame_animated_; }
  const std::array<float, kOverlayBars>& samples() const { return samples_; }
  const std::array<double, kOverlayBars>& bar_heights() const { return heights_; }
  double phase() const { return phase_; }
  bool english() const;
  std::string shortcut_label() const;
  // The one line of text for states 0 (hover or preview), 6, 7, 9 and 10; empty otherwise.
  std::string label() const;
  const nlohmann::json& configuration() const { return configuration_; }

 private:
  void refresh();
  void layout(bool animate);
  void end_state();
  std::optional<Screen> screen_at(Point point) const;
  std::optional<std::chrono::milliseconds> end_after(std::int32_t state) const;

  const Clock& clock_;
  const TextMeasure& measure_;
  OverlayTimings timings_;
  Screens screens_;
  std::uint32_t display_ = 0;

  std::int32_t state_ = kOverlayIdle;
  std::uint64_t task_id_ = 0;
  std::int32_t last_state_ = kOverlayIdle;
  std::uint64_t last_task_ = 0;
  nlohmann::json configuration_ = nlohmann::json::object();
  bool suppressed_ = false;
  bool preview_ = false;
  bool hovering_ = false;
  bool armed_ = false;
  bool dragged_ = false;
  Point drag_mouse_;
  Point drag_origin_;
  std::optional<Rect> last_frame_;

  std::array<float, kOverlayBars> samples_{};
  std::array<double, kOverlayBars> heights_{};
  std::array<double, kOverlayBars> velocities_{};
  double phase_ = 0;

  std::optional<std::chrono::steady_clock::time_point> end_deadline_;
  std::optional<std::chrono::steady_clock::time_point> preview_deadline_;

  bool panel_exists_ = false;
  bool visible_ = false;
  bool animating_ = false;
  Rect frame_;
  bool frame_animated_ = false;
};

}  // namespace quorvel::native
