/*
 * Drives the desktop side of the recording overlay. Most calls first try to read the monitors,
 * then change the model, then run sync(), which re-arms the deadline timer, creates the floating
 * window once the model wants a panel, and places, shows or hides and redraws it. Pointer events
 * take the same path in reverse: the window's hooks turn root coordinates into the model's, feed
 * the model and usually sync again. Three GLib timers work beside this, for the model's deadline,
 * the animation and the eased move, and a source id of 0 means that the timer is not running.
 */
#include "native/overlay/overlay_window.hpp"

#include <algorithm>
#include <cmath>

#include "native/insertion/delivery_trace.hpp"
#include "native/presentation/floating_window.hpp"
#include "native/presentation/main_loop.hpp"

namespace quorvel::native {
namespace {

constexpr double kPillRadius = 14;
// The outline hook and draw() both build the anchor bar from these sizes, so a change here keeps
// the window's shape and the painted bar together.
constexpr double kAnchorBarWidth = 28;
constexpr double kAnchorBarHeight = 4;

void set_rgba(cairo_t* cr, double r, double g, double b, double a) { cairo_set_source_rgba(cr, r, g, b, a); }

}  // namespace

// The model keeps a reference to measure_, so measure_ has to stay declared before model_ in the
// class; `clock` is held by reference too and must outlive this object.
OverlayWindow::OverlayWindow(const Clock& clock, PresentationReports reports, OverlayTimings timings)
    : clock_(clock),
      reports_(std::move(reports)),
      move_duration_(timings.move_animation),
      model_(clock, measure_, timings) {}

// The timers and the signal handler hold a raw pointer to this object, so they have to be gone
// before its members are.
OverlayWindow::~OverlayWindow() {
  set_animation(false);
  if (move_source_ != 0) g_source_remove(move_source_);
  if (deadline_source_ != 0) g_source_remove(deadline_source_);
  if (monitors_handler_ != 0)
    if (GdkScreen* screen = gdk_screen_get_default()) g_signal_handler_disconnect(screen, monitors_handler_);
}

void OverlayWindow::apply_state(std::int32_t state, std::uint64_t task_id) {
  ensure_screens();
  if (!model_.apply_state(state, task_id)) return;  // an older task, or the same state again
  // The trace points bracket the window's update.
  delivery_trace_ui(task_id, "beforeOverlayUpdate");
  sync();
  delivery_trace_ui(task_id, "afterOverlayUpdate");
}

// No sync here: while the overlay animates, the 16 ms timer does the redrawing.
void OverlayWindow::level(std::uint64_t task_id, float level) { model_.level(task_id, level); }

// Without monitors, or without a pointer when no point is given, the presentation display stays as
// it was. No sync follows, so this call does not itself move the window.
void OverlayWindow::target(std::optional<GdkPoint> root_point) {
  ensure_screens();
  if (!screens_read_) return;
  if (!root_point) {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return;
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    root_point = GdkPoint{x, y};
  }
  model_.target_point(from_root(screens_, root_point->x, root_point->y));
}

void OverlayWindow::configure(std::string_view json_text) {
  ensure_screens();
  if (model_.configure(json_text)) sync();
}

void OverlayWindow::preview() {
  ensure_screens();
  model_.preview();
  sync();
}

void OverlayWindow::set_suppressed(bool suppressed) {
  ensure_screens();
  model_.set_suppressed(suppressed);
  sync();
}

void OverlayWindow::restore_result(std::uint64_t task_id) {
  ensure_screens();
  model_.restore_result(task_id);
  sync();
}

// Unlike the destructor, this leaves the object in place, so each source id goes back to 0;
// otherwise a later call would remove the same source twice.
void OverlayWindow::shutdown() {
  model_.shutdown();
  set_animation(false);
  if (deadline_source_ != 0) g_source_remove(deadline_source_);
  deadline_source_ = 0;
  if (move_source_ != 0) g_source_remove(move_source_);
  move_source_ = 0;
  if (window_) window_->hide();
}

// This is the model's frame, where the window is heading; during an eased move the window itself
// may still be on its way there.
std::optional<GdkRectangle> OverlayWindow::root_frame() const {
  if (!window_ || !screens_read_) return std::nullopt;
  return to_root(screens_, model_.frame());
}

bool OverlayWindow::window_shown() const { return window_ && window_->shown(); }

GtkWidget* OverlayWindow::window_widget() const { return window_ ? window_->widget() : nullptr; }

// Does nothing until GTK is ready and at least one monitor is found, so each call tries again
// until then. After that screens_read_ stops further reads, which also keeps the signal from being
// connected twice; later changes arrive through the handler.
void OverlayWindow::ensure_screens() {
  if (screens_read_ || !gtk_ready()) return;
  screens_ = read_screens(gdk_display_get_default());
  if (screens_.screens.empty()) return;
  screens_read_ = true;
  model_.set_screens(screens_.screens);
  if (GdkScreen* screen = gdk_screen_get_default()) {
    monitors_handler_ = g_signal_connect(screen, "monitors-changed", G_CALLBACK(+[](GdkScreen*, gpointer self) {
                                           auto* me = static_cast<OverlayWindow*>(self);
                                           me->screens_ = read_screens(gdk_display_get_default());
                                           me->model_.set_screens(me->screens_.screens);
                                           me->sync();
                                         }),
                                         this);
  }
}

void OverlayWindow::sync() {
  // Comes before the early return, so the model's deadlines also fire when there is no window to
  // draw.
  schedule_deadline();
  if (!screens_read_ || !model_.panel_exists()) {
    set_animation(false);
    return;
  }
  if (!window_) {
    FloatingWindow::Hooks hooks;
    hooks.draw = [this](cairo_t* cr, double w, double h) { draw(cr, w, h); };
    hooks.outline = [this](cairo_t* cr, double w, double h) {
      if (model_.anchor()) rounded_rectangle(cr, (w - kAnchorBarWidth) / 2, 4, kAnchorBarWidth, kAnchorBarHeight, 2);
      else rounded_rectangle(cr, 0, 0, w, h, kPillRadius);
    };
    hooks.entered = [this](const GdkEventCrossing&) {
      model_.mouse_entered(true);
      sync();
    };
    hooks.left = [this](const GdkEventCrossing& e) {
      // The pointer went into a child of this window and is still over the overlay, so hovering
      // must not end.
      if (e.detail == GDK_NOTIFY_INFERIOR) return;
      model_.mouse_exited(false);
      sync();
    };
    hooks.pressed = [this](const GdkEventButton& e) {
      // GDK sends extra double and triple press events on top of the plain ones; only plain
      // presses may start a click or drag.
      if (e.button != 1 || e.type != GDK_BUTTON_PRESS) return;
      model_.mouse_down(from_root(screens_, e.x_root, e.y_root));
    };
    hooks.moved = [this](const GdkEventMotion& e) {
      if ((e.state & GDK_BUTTON1_MASK) == 0) return;
      model_.mouse_dragged(from_root(screens_, e.x_root, e.y_root));
      sync();
    };
    hooks.released = [this](const GdkEventButton& e) {
      if (e.button != 1) return;
      // The model decides whether the press was a click on the result or a drag; the report goes
      // out before the window is brought in line.
      const OverlayRelease release = model_.mouse_up();
      if (release.kind == OverlayRelease::Kind::CopyResult) reports_.report_pending_result_copy(release.task_id);
      if (release.kind == OverlayRelease::Kind::Position)
        reports_.report_overlay_position(release.display, release.x, release.y);
      sync();
    };
    window_ = std::make_unique<FloatingWindow>("quorvel-overlay", std::move(hooks));
  }
  // The anchor and the pill differ in size, so placing reshapes the outline between them.
  move_to(to_root(screens_, model_.frame()), model_.frame_animated() && window_->shown());
  window_->let_pointer_through(model_.ignores_mouse());
  if (model_.visible()) window_->show();
  else window_->hide();
  window_->redraw();
  // A hidden window needs no ticks, so the timer runs only while the overlay is both animating and
  // visible.
  set_animation(model_.animating() && model_.visible());
}

// sync() calls this after every change, so a repeated animated call for the same target must leave
// the running move alone instead of restarting it. A new target starts from placed_, the last step
// reached, so the window does not jump. A call that is not animated cancels the move and places at
// once.
void OverlayWindow::move_to(const GdkRectangle& target, bool animate) {
  const bool same = target.x == placed_.x && target.y == placed_.y && target.width == placed_.width &&
                    target.height == placed_.height;
  if (move_source_ != 0) {
    const bool same_target = target.x == move_target_.x && target.y == move_target_.y &&
                             target.width == move_target_.width && target.height == move_target_.height;
    if (animate && same_target) return;
    g_source_remove(move_source_);
    move_source_ = 0;
  }
  if (same) return;
  if (!animate || move_duration_.count() <= 0) {
    placed_ = target;
    window_->place(target);
    return;
  }
  move_from_ = placed_;
  move_target_ = target;
  // The move runs on real time, not on the injected clock that the deadlines use.
  move_start_ = std::chrono::steady_clock::now();
  move_source_ = g_timeout_add(
      16,
      +[](gpointer self) -> gboolean {
        auto* me = static_cast<OverlayWindow*>(self);
        if (me->move_step()) return G_SOURCE_CONTINUE;
        me->move_source_ = 0;
        return G_SOURCE_REMOVE;
      },
      this);
}

bool OverlayWindow::move_step() {
  // The cap at 1 makes a late tick land exactly on the target. The duration cannot be zero here,
  // because move_to() places directly in that case.
  const double t = std::min(1.0, std::chrono::duration<double>(std::chrono::steady_clock::now() - move_start_) /
                                     std::chrono::duration<double>(move_duration_));
  // Both halves meet at 0.5. With a 120 ms move from 0 to 80, 30 ms gives t = 0.25, eased 0.125
  // and position 10; 90 ms gives t = 0.75, eased 0.875 and position 70.
  const double eased = t < 0.5 ? 2 * t * t : 1 - std::pow(-2 * t + 2, 2) / 2;
  auto mix = [eased](int from, int to) { return static_cast<int>(std::lround(from + (to - from) * eased)); };
  placed_ = {mix(move_from_.x, move_target_.x), mix(move_from_.y, move_target_.y),
             mix(move_from_.width, move_target_.width), mix(move_from_.height, move_target_.height)};
  window_->place(placed_);
  return t < 1;
}

void OverlayWindow::schedule_deadline() {
  if (deadline_source_ != 0) g_source_remove(deadline_source_);
  deadline_source_ = 0;
  const auto deadline = model_.next_deadline();
  if (!deadline) return;
  // Rounded up so the timer does not fire before the deadline: with 0.4 ms left it waits 1 ms,
  // where 0 would poll too early. A deadline already past gives 0.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock_.now());
  deadline_source_ = g_timeout_add(
      static_cast<guint>(std::max<std::int64_t>(0, wait.count())),
      +[](gpointer self) -> gboolean {
        auto* me = static_cast<OverlayWindow*>(self);
        // Cleared before sync(), which arms the next timer and would otherwise try to remove the
        // source that is now running.
        me->deadline_source_ = 0;
        me->model_.poll();
        me->sync();
        return G_SOURCE_REMOVE;
      },
      this);
}

void OverlayWindow::set_animation(bool on) {
  // Asking for the present state changes nothing, so sync() can call this every time without
  // restarting the timer.
  if (on == (animation_source_ != 0)) return;
  if (!on) {
    g_source_remove(animation_source_);
    animation_source_ = 0;
    return;
  }
  model_.animation_tick();
  animation_source_ = g_timeout_add(
      16,
      +[](gpointer self) -> gboolean {
        auto* me = static_cast<OverlayWindow*>(self);
        me->model_.animation_tick();
        if (me->window_) me->window_->redraw();
        return G_SOURCE_CONTINUE;
      },
      this);
}

void OverlayWindow::draw(cairo_t* cr, double width, double height) {
  const double scale = model_.presentation_screen() ? model_.presentation_screen()->scale : 1;
  if (model_.anchor()) {
    rounded_rectangle(cr, (width - kAnchorBarWidth) / 2, 4, kAnchorBarWidth, kAnchorBarHeight, 2);
    set_rgba(cr, 0.145, 0.145, 0.145, 0.98);
    cairo_fill(cr);
    return;
  }
  // The half-unit inset on each side keeps the fill inside the window's outline, which spans the
  // full width and height.
  rounded_rectangle(cr, 0.5, 0.5, width - 1, height - 1, kPillRadius);
  set_rgba(cr, 0.145, 0.141, 0.129, 0.98);
  cairo_fill(cr);
  const std::int32_t state = model_.state();
  if (state == kOverlayRecording) {
    const auto& heights = model_.bar_heights();
    for (std::size_t i = 0; i < heights.size(); ++i) {
      const double h = to_pixels(heights[i], scale);
      // Bars are 4 wide and 9 apart, so the seven start at x = 15, 24 and so on up to 69; each is
      // centred vertically and grows both up and down.
      rounded_rectangle(cr, 15 + 9.0 * static_cast<double>(i), (height - h) / 2, 4, h, 2);
    }
    set_rgba(cr, 0.95, 0.95, 0.95, 1);
    cairo_fill(cr);
    return;
  }
  if (state >= kOverlayArming && state <= kOverlayDelivering) {
    const double ks[] = {0, 0.8, 1.6};
    for (int i = 0; i < 3; ++i) {
      // The offsets in ks delay each dot behind the one before it, so the brightness runs from
      // left to right, between 0.43 and 0.93.
      const double alpha = std::clamp(0.68 + 0.25 * std::sin(model_.phase() * 3.5 - ks[i]), 0.35, 0.95);
      cairo_new_sub_path(cr);
      cairo_arc(cr, 32 + 10.0 * i + 2.5, 11.5 + 2.5, 2.5, 0, 2 * M_PI);
      set_rgba(cr, 0.95, 0.95, 0.95, alpha);
      cairo_fill(cr);
    }
    return;
  }
  const std::string label = model_.label();
  // A state without text shows the bare pill.
  if (label.empty()) return;
  if (state == kOverlaySucceeded) set_rgba(cr, 0.2, 0.82, 0.52, 1);
  else if (state == kOverlayFailed) set_rgba(cr, 0.96, 0.32, 0.32, 1);
  else set_rgba(cr, 0.95, 0.95, 0.95, 1);
  draw_centred_text(cr, label, kOverlayLabelStyle, {0, 0, width, height});
}

}  // namespace quorvel::native
