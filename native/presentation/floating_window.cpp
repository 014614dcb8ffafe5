/*
 * Wraps a GTK popup window whose look and behaviour come from the caller's hooks. The constructor
 * sets up the window and connects its signals, each carrying this object as data. place stores the
 * frame and, when the size changed, has reshape rebuild the window's regions from the outline
 * hook; let_pointer_through rebuilds them too. Drawing happens later, when GTK answers a queued
 * redraw. Exceptions from the drawing and input hooks are stopped inside the signal handlers.
 */
#include "native/presentation/floating_window.hpp"

#include <algorithm>
#include <cmath>

namespace quorvel::native {
namespace {

// Runs a hook from a GTK signal: nothing may unwind through GTK's C frames.
template <typename Event>
gboolean forward(const std::function<void(const Event&)>& hook, const Event& event) {
  try {
    if (hook) hook(event);
  } catch (...) {}
  // TRUE marks the event as handled, so GTK passes it no further, even when the hook is empty or
  // threw.
  return TRUE;
}

}  // namespace

void rounded_rectangle(cairo_t* cr, double x, double y, double width, double height, double radius) {
  // The radius is held to half the shorter side so that opposite arcs can't overlap: 100 by 20
  // with radius 16 uses 10. A negative radius or size gives 0.
  const double r = std::max(0.0, std::min({radius, width / 2, height / 2}));
  // Starts afresh, as cairo would otherwise draw a line from the current point to the first arc.
  cairo_new_sub_path(cr);
  // With y downwards, -pi/2 points up, so the arcs run clockwise from the top right corner. Cairo
  // joins the end of one arc to the start of the next with the straight sides.
  cairo_arc(cr, x + width - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + width - r, y + height - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + height - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

FloatingWindow::FloatingWindow(const char* name, Hooks hooks)
    : hooks_(std::move(hooks)), window_(gtk_window_new(GTK_WINDOW_POPUP)) {
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, name);
  gtk_widget_set_name(window_, name);
  gtk_window_set_decorated(window, FALSE);
  gtk_window_set_resizable(window, FALSE);
  gtk_window_set_accept_focus(window, FALSE);
  gtk_window_set_focus_on_map(window, FALSE);
  gtk_window_set_keep_above(window, TRUE);
  gtk_window_set_skip_taskbar_hint(window, TRUE);
  gtk_window_set_skip_pager_hint(window, TRUE);
  gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  gtk_widget_set_can_focus(window_, FALSE);
  gtk_widget_set_app_paintable(window_, TRUE);
  GdkScreen* screen = gtk_widget_get_screen(window_);
  // Read once, at construction: a compositor that starts or stops later doesn't change how this
  // window is shaped.
  composited_ = gdk_screen_is_composited(screen);
  if (composited_) {
    // Without an RGBA visual the window has no alpha channel, so it falls back to the shape mask
    // as if no compositor ran.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, rgba);
    else composited_ = false;
  }
  // GDK delivers only the event kinds a window asks for; a handler below whose mask is missing
  // here may never be called.
  gtk_widget_add_events(window_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                     GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK | GDK_SCROLL_MASK |
                                     GDK_SMOOTH_SCROLL_MASK);
  g_signal_connect(window_, "draw", G_CALLBACK(+[](GtkWidget* widget, cairo_t* cr, gpointer self) -> gboolean {
                     auto* me = static_cast<FloatingWindow*>(self);
                     cairo_save(cr);
                     // SOURCE replaces the pixels, alpha included. With the default OVER operator,
                     // painting a clear colour would change nothing. The restore gives the draw
                     // hook the default operator back.
                     cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
                     cairo_set_source_rgba(cr, 0, 0, 0, 0);
                     cairo_paint(cr);
                     cairo_restore(cr);
                     try {
                       if (me->hooks_.draw)
                         me->hooks_.draw(cr, gtk_widget_get_allocated_width(widget),
                                         gtk_widget_get_allocated_height(widget));
                     } catch (...) {}
                     return TRUE;
                   }),
                   this);
  g_signal_connect(window_, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer self) {
                     return forward(static_cast<FloatingWindow*>(self)->hooks_.pressed, *e);
                   }),
                   this);
  g_signal_connect(window_, "button-release-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer self) {
                     return forward(static_cast<FloatingWindow*>(self)->hooks_.released, *e);
                   }),
                   this);
  g_signal_connect(window_, "motion-notify-event", G_CALLBACK(+[](GtkWidget*, GdkEventMotion* e, gpointer self) {
                     return forward(static_cast<FloatingWindow*>(self)->hooks_.moved, *e);
                   }),
                   this);
  g_signal_connect(window_, "enter-notify-event", G_CALLBACK(+[](GtkWidget*, GdkEventCrossing* e, gpointer self) {
                     return forward(static_cast<FloatingWindow*>(self)->hooks_.entered, *e);
                   }),
                   this);
  g_signal_connect(window_, "leave-notify-event", G_CALLBACK(+[](GtkWidget*, GdkEventCrossing* e, gpointer self) {
                     return forward(static_cast<FloatingWindow*>(self)->hooks_.left, *e);
                   }),
                   this);
  g_signal_connect(window_, "scroll-event", G_CALLBACK(+[](GtkWidget*, GdkEventScroll* e, gpointer self) {
                     return forward(static_cast<FloatingWindow*>(self)->hooks_.scrolled, *e);
                   }),
                   this);
}

FloatingWindow::~FloatingWindow() {
  // The handlers hold a pointer to this object, so they go first; signals sent while the window is
  // being destroyed then can't reach it.
  g_signal_handlers_disconnect_matched(window_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
  gtk_widget_destroy(window_);
}

void FloatingWindow::place(const GdkRectangle& frame) {
  // Compared before frame_ is overwritten. frame_ starts at 0 by 0, so the first frame with a real
  // size counts as resized and gets its shape.
  const bool resized = frame.width != frame_.width || frame.height != frame_.height;
  frame_ = frame;
  gtk_window_move(GTK_WINDOW(window_), frame.x, frame.y);
  if (resized) {
    // GTK needs sizes of at least 1. An empty frame therefore gives a 1 by 1 window, while reshape
    // returns early and leaves the regions as they were.
    gtk_widget_set_size_request(window_, std::max(1, frame.width), std::max(1, frame.height));
    gtk_window_resize(GTK_WINDOW(window_), std::max(1, frame.width), std::max(1, frame.height));
    reshape();
  }
  redraw();
}

void FloatingWindow::reshape() {
  // No mask can be made from an empty frame. A change of through_ made before the first real size
  // is kept and takes effect when place calls this again.
  if (frame_.width <= 0 || frame_.height <= 0) return;
  cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A1, frame_.width, frame_.height);
  cairo_t* cr = cairo_create(mask);
  // The mask has one bit per pixel, so a pixel is either inside or outside and smoothed edges
  // would have no meaning.
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  if (hooks_.outline) hooks_.outline(cr, frame_.width, frame_.height);
  else cairo_rectangle(cr, 0, 0, frame_.width, frame_.height);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_region_t* region = gdk_cairo_region_create_from_surface(mask);
  cairo_surface_destroy(mask);
  // With alpha, the clear background already hides the corners, and cutting the window to the mask
  // would make its smooth edge jagged.
  if (!composited_) gtk_widget_shape_combine_region(window_, region);
  if (through_) {
    // An empty region takes no input. Passing null instead would remove the input shape, and the
    // whole window would take the pointer again.
    cairo_region_t* empty = cairo_region_create();
    gtk_widget_input_shape_combine_region(window_, empty);
    cairo_region_destroy(empty);
  } else {
    gtk_widget_input_shape_combine_region(window_, region);
  }
  cairo_region_destroy(region);
}

void FloatingWindow::show() {
  if (!gtk_widget_get_visible(window_)) gtk_widget_show(window_);
  // Raised even when already visible, since other windows may have come above it. The GdkWindow is
  // null until the widget is realized.
  if (GdkWindow* w = gtk_widget_get_window(window_)) gdk_window_raise(w);
}

void FloatingWindow::hide() {
  if (gtk_widget_get_visible(window_)) gtk_widget_hide(window_);
}

bool FloatingWindow::shown() const { return gtk_widget_get_visible(window_); }

void FloatingWindow::let_pointer_through(bool through) {
  if (through == through_) return;
  through_ = through;
  reshape();
}

void FloatingWindow::redraw() { gtk_widget_queue_draw(window_); }

}  // namespace quorvel::native
