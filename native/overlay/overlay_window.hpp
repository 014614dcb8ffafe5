// The recording overlay on the desktop: the overlay model drawn in a floating window, with its timers
// on the main loop (the end-of-state and preview deadlines the model asks for, the 16 ms animation
// while it animates). The model owns every state; each call here changes the model and then brings
// the window in line. Without a display the model still runs and nothing is drawn. Main-loop
// thread only.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <optional>

#include "native/overlay/overlay_model.hpp"
#include "native/presentation/core_callbacks.hpp"
#include "native/presentation/gdk_screens.hpp"
#include "native/presentation/pango_measure.hpp"

namespace quorvel::native {

class FloatingWindow;

class OverlayWindow {
 public:
  // The overlay's reports go to `reports`.
  OverlayWindow(const Clock& clock, PresentationReports reports, OverlayTimings timings = {});
  ~OverlayWindow();
  OverlayWindow(const OverlayWindow&) = delete;
  OverlayWindow& operator=(const OverlayWindow&) = delete;

  void apply_state(std::int32_t state, std::uint64_t task_id);
  void level(std::uint64_t task_id, float level);
  // The display of a point in root coordinates, or of the pointer when none is given.
  void target(std::optional<GdkPoint> root_point);
  void configure(std::string_view json_text);
  void preview();
  void set_suppressed(bool suppressed);
  void restore_result(std::uint64_t task_id);
  void shutdown();

  const OverlayModel& model() const { return model_; }
  // The presentation screen in use (the capsule presents there too); reads the monitors on first use.
  std::optional<Screen> presentation_screen() {
    ensure_screens();
    return model_.presentation_screen();
  }
  // The window in root coordinates, when it exists.
  std::optional<GdkRectangle> root_frame() const;
  bool window_shown() const;
  // The GTK window, once it exists.
  GtkWidget* window_widget() const;

 private:
  void sync();
  void ensure_screens();
  void schedule_deadline();
  void set_animation(bool on);
  // Moves the window to `target`, easing in and out over the move animation when `animate`.
  void move_to(const GdkRectangle& target, bool animate);
  // One step of the move; false once it has arrived.
  bool move_step();
  void draw(cairo_t* cr, double width, double height);

  const Clock& clock_;
  const PresentationReports reports_;
  std::chrono::milliseconds move_duration_;
  PangoTextMeasure measure_;
  OverlayModel model_;
  ScreenLayout screens_;
  bool screens_read_ = false;
  std::unique_ptr<FloatingWindow> window_;
  unsigned deadline_source_ = 0;
  unsigned animation_source_ = 0;
  unsigned move_source_ = 0;
  GdkRectangle placed_{0, 0, 0, 0};
  GdkRectangle move_from_{0, 0, 0, 0};
  GdkRectangle move_target_{0, 0, 0, 0};
  std::chrono::steady_clock::time_point move_start_{};
  unsigned long monitors_handler_ = 0;
};

}  // namespace quorvel::native
