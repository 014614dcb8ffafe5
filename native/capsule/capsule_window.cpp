/*
 * Puts the capsule model on screen with GTK and cairo. update() parses the JSON, makes sure the
 * model has a screen and, when the model accepts the content, either takes the window down or lets
 * sync() place and show it. The window's hooks pass pointer events to the model and ask for a
 * redraw, and a 16 ms timer drives the countdown through tick(). draw() takes sizes, labels and
 * state from the model, so its fixed offsets have to agree with the model's layout. The overlay is
 * suppressed while the capsule is up and let back by take_down().
 */
#include "native/capsule/capsule_window.hpp"

#include <algorithm>
#include <cmath>

#include "native/insertion/delivery_trace.hpp"
#include "native/presentation/floating_window.hpp"
#include "native/presentation/main_loop.hpp"

namespace quorvel::native {
namespace {

constexpr double kRadius = 18;
const TextStyle kIconMarkStyle{9, FontWeight::Semibold, 11};

void set_rgba(cairo_t* cr, double r, double g, double b, double a) { cairo_set_source_rgba(cr, r, g, b, a); }
void set_rgb255(cairo_t* cr, double r, double g, double b, double a = 1) {
  cairo_set_source_rgba(cr, r / 255, g / 255, b / 255, a);
}

}  // namespace

// The caller owns the result in either case, a new reference or a new copy, and gets null for an
// empty or fully transparent image.
GdkPixbuf* crop_to_opaque(GdkPixbuf* image) {
  if (image == nullptr) return nullptr;
  const int w = gdk_pixbuf_get_width(image);
  const int h = gdk_pixbuf_get_height(image);
  if (!gdk_pixbuf_get_has_alpha(image) || gdk_pixbuf_get_n_channels(image) != 4 ||
      gdk_pixbuf_get_bits_per_sample(image) != 8)
    return w > 0 && h > 0 ? GDK_PIXBUF(g_object_ref(image)) : nullptr;
  const int stride = gdk_pixbuf_get_rowstride(image);
  const guchar* pixels = gdk_pixbuf_read_pixels(image);
  // The bounds start inside out, so the first pixel with some alpha sets all four, and right still
  // at -1 means there was none.
  int left = w, right = -1, top = h, bottom = -1;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (pixels[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4 + 3] > 0) {
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
  if (right < 0) return nullptr;
  // Both bounds are inclusive, hence the + 1: 3 to 10 is 8 wide. The view shares the image's
  // pixels, so the copy lets the caller drop the image.
  GdkPixbuf* view = gdk_pixbuf_new_subpixbuf(image, left, top, right - left + 1, bottom - top + 1);
  GdkPixbuf* copy = gdk_pixbuf_copy(view);
  g_object_unref(view);
  return copy;
}

CapsuleWindow::CapsuleWindow(const Clock& clock, PresentationReports reports,
                             std::function<std::optional<Screen>()> presentation_screen,
                             std::function<void(bool)> suppress_overlay, CapsuleTimings timings)
    : reports_(std::move(reports)),
      presentation_screen_(std::move(presentation_screen)),
      suppress_overlay_(std::move(suppress_overlay)),
      model_(clock, measure_, timings) {}

// The timer, the idle source and the signal handler hold a plain `this`; left connected, they
// would run on a destroyed window.
CapsuleWindow::~CapsuleWindow() {
  set_timer(false);
  if (relayout_source_ != 0) g_source_remove(relayout_source_);
  if (monitors_handler_ != 0)
    if (GdkScreen* screen = gdk_screen_get_default()) g_signal_handler_disconnect(screen, monitors_handler_);
  if (brand_) g_object_unref(brand_);
}

// The monitors are read on first use, once GTK is ready; until some are found, each readable
// update() tries again.
void CapsuleWindow::ensure_screens() {
  if (!screens_read_ && gtk_ready()) {
    screens_ = read_screens(gdk_display_get_default());
    screens_read_ = !screens_.screens.empty();
    GdkScreen* screen = gdk_screen_get_default();
    if (screens_read_ && screen != nullptr) {
      // After the overlay has read the new monitors (its handler may run later than this one).
      monitors_handler_ = g_signal_connect(screen, "monitors-changed", G_CALLBACK(+[](GdkScreen*, gpointer self) {
                                             auto* me = static_cast<CapsuleWindow*>(self);
                                             // One pending relayout is enough for a burst of
                                             // monitor changes.
                                             if (me->relayout_source_ != 0) return;
                                             me->relayout_source_ = g_idle_add(
                                                 +[](gpointer data) -> gboolean {
                                                   auto* window = static_cast<CapsuleWindow*>(data);
                                                   // The source ends with this call, so its id is
                                                   // cleared first; a stale id would block later
                                                   // relayouts and be removed again in the destructor.
                                                   window->relayout_source_ = 0;
                                                   window->screens_changed();
                                                   return G_SOURCE_REMOVE;
                                                 },
                                                 me);
                                           }),
                                           this);
    }
  }
  model_.set_screen(presentation_screen_());
}

void CapsuleWindow::screens_changed() {
  screens_ = read_screens(gdk_display_get_default());
  model_.set_screen(presentation_screen_());
  if (window_ && model_.visible()) {
    // set_screen() has laid the capsule out again by now, so frame() belongs to the new screen.
    window_->place(to_root(screens_, model_.frame()));
    window_->redraw();
  }
}

void CapsuleWindow::update(std::string_view content_json) {
  const auto content = parse_capsule_content(content_json);
  if (!content) return;
  // Before model_.update(), whose layout does nothing until a screen is set.
  ensure_screens();
  const std::uint64_t id = content->id;
  if (!model_.update(*content)) return;
  if (!content->visible) {
    delivery_trace_ui(id, "beforeCapsuleHide");
    take_down();
    delivery_trace_ui(id, "afterCapsuleHide");
    return;
  }
  delivery_trace_ui(id, "beforeCapsuleShow");
  sync();
  delivery_trace_ui(id, "afterCapsuleShow");
}

void CapsuleWindow::hide() {
  const std::uint64_t id = model_.content() ? model_.content()->id : 0;
  delivery_trace_ui(id, "beforeCapsuleHide");
  model_.hide();
  take_down();
  delivery_trace_ui(id, "afterCapsuleHide");
}

void CapsuleWindow::brand(const std::uint8_t* bytes, std::size_t length) {
  if (brand_ != nullptr || bytes == nullptr || length == 0) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  // Writing and closing are separate steps because the loader has to be closed even after a failed
  // write.
  const bool written = gdk_pixbuf_loader_write(loader, bytes, length, nullptr);
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  // The loader keeps its own pixbuf and brand_ holds a separate reference, so the loader can go.
  // On failure brand_ stays null and a later call may try again.
  if (written && closed) brand_ = crop_to_opaque(gdk_pixbuf_loader_get_pixbuf(loader));
  g_object_unref(loader);
  if (window_) window_->redraw();
}

std::optional<GdkRectangle> CapsuleWindow::root_frame() const {
  if (!window_ || !screens_read_) return std::nullopt;
  return to_root(screens_, model_.frame());
}

bool CapsuleWindow::window_shown() const { return window_ && window_->shown(); }

GtkWidget* CapsuleWindow::window_widget() const { return window_ ? window_->widget() : nullptr; }

// Hides the window before the overlay is let back, while sync() suppresses the overlay before it
// shows the window, so the two are not asked to show at once.
void CapsuleWindow::take_down() {
  set_timer(false);
  if (window_) window_->hide();
  suppress_overlay_(false);
}

void CapsuleWindow::sync() {
  // Without a screen or a layout no window is made, but the steps below still run, so a countdown
  // still ends and is reported.
  if (screens_read_ && model_.frame().width > 0) {
    if (!window_) {
      FloatingWindow::Hooks hooks;
      hooks.draw = [this](cairo_t* cr, double w, double h) { draw(cr, w, h); };
      hooks.outline = [](cairo_t* cr, double w, double h) { rounded_rectangle(cr, 0, 0, w, h, kRadius); };
      hooks.entered = [this](const GdkEventCrossing&) {
        model_.pointer_entered();
        window_->redraw();
      };
      hooks.left = [this](const GdkEventCrossing& e) {
        // The pointer has only gone into a child window and is still on the capsule, so the
        // countdown has to stay paused.
        if (e.detail == GDK_NOTIFY_INFERIOR) return;
        model_.pointer_exited();
        window_->redraw();
      };
      hooks.moved = [this](const GdkEventMotion& e) {
        model_.pointer_moved({e.x, e.y});
        window_->redraw();
      };
      hooks.pressed = [this](const GdkEventButton& e) {
        if (e.button != 1 || e.type != GDK_BUTTON_PRESS) return;
        model_.pointer_pressed({e.x, e.y});
        window_->redraw();
      };
      hooks.released = [this](const GdkEventButton& e) {
        if (e.button != 1) return;
        const auto report = model_.pointer_released({e.x, e.y});
        window_->redraw();
        // A report does not take the capsule down, not even for close; it stays up until update(),
        // hide() or the countdown does so.
        if (report)
          reports_.report_capsule_action(report->id, report->revision, static_cast<std::uint8_t>(report->action));
      };
      hooks.scrolled = [this](const GdkEventScroll& e) {
        double dy = 0;
        // One smooth unit or one wheel notch moves 19 points; sideways notches leave dy at 0.
        if (e.direction == GDK_SCROLL_SMOOTH) dy = e.delta_y * 19;
        else if (e.direction == GDK_SCROLL_UP) dy = -19;
        else if (e.direction == GDK_SCROLL_DOWN) dy = 19;
        model_.scroll_by(dy);
        window_->redraw();
      };
      window_ = std::make_unique<FloatingWindow>("quorvel-capsule", std::move(hooks));
    }
    window_->place(to_root(screens_, model_.frame()));
  }
  suppress_overlay_(true);
  if (window_) {
    window_->show();
    window_->redraw();
  }
  // set_timer(true) does nothing while a timer runs, so the off step makes the next tick come a
  // full 16 ms after this update.
  set_timer(false);
  set_timer(model_.timer_running());
}

void CapsuleWindow::set_timer(bool on) {
  if (on == (timer_source_ != 0)) return;
  if (!on) {
    g_source_remove(timer_source_);
    timer_source_ = 0;
    return;
  }
  timer_source_ = g_timeout_add(
      16,
      +[](gpointer self) -> gboolean {
        static_cast<CapsuleWindow*>(self)->tick();
        return G_SOURCE_CONTINUE;
      },
      this);
}

void CapsuleWindow::tick() {
  const auto report = model_.tick();
  if (window_) window_->redraw();
  if (!report) return;
  delivery_trace_ui(report->id, "beforeCapsuleHide");
  take_down();
  delivery_trace_ui(report->id, "afterCapsuleHide");
  // Comes last: were the receiver to answer with new content at once, a take_down() after it would
  // hide that content again.
  reports_.report_capsule_action(report->id, report->revision, static_cast<std::uint8_t>(report->action));
}

void CapsuleWindow::draw(cairo_t* cr, double width, double height) {
  const auto& content = model_.content();
  if (!content) return;
  const CapsuleContent& c = *content;
  const bool assistant = c.family == CapsuleFamily::Assistant;
  const bool terminal = c.family == CapsuleFamily::Terminal;
  const double w = width;
  const double h = height;

  // Half a unit in from the edge, so the 1-wide border covers whole pixels at scale 1 and is not
  // cut off.
  rounded_rectangle(cr, 0.5, 0.5, w - 1, h - 1, kRadius);
  set_rgba(cr, 0.035, 0.035, 0.039, 0.99);
  cairo_fill_preserve(cr);
  set_rgba(cr, 1, 1, 1, 0.1);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);

  if (terminal) {
    set_rgba(cr, 0.965, 0.965, 0.975, 1);
    draw_centred_text(cr, model_.pill(), kCapsulePillStyle, {0, 0, w, 36});
  } else {
    // Icon.
    if (assistant && brand_) {
      const double bw = gdk_pixbuf_get_width(brand_);
      const double bh = gdk_pixbuf_get_height(brand_);
      // Fits the longer side to 18: an image of 36 by 24 gets s = 0.5, is drawn 18 by 12 and,
      // centred on (27, 26), starts at (18, 20).
      const double s = std::min(18 / bw, 18 / bh);
      cairo_save(cr);
      cairo_translate(cr, std::round(27 - bw * s / 2), std::round(26 - bh * s / 2));
      cairo_scale(cr, s, s);
      gdk_cairo_set_source_pixbuf(cr, brand_, 0, 0);
      cairo_paint(cr);
      cairo_restore(cr);
    } else {
      const double r = 1, g = c.error ? 0.38 : 0.76, b = 0.38;
      cairo_move_to(cr, 27, 19);
      cairo_line_to(cr, 34, 32);
      cairo_line_to(cr, 20, 32);
      cairo_close_path(cr);
      cairo_set_line_width(cr, 1.4);
      set_rgba(cr, r, g, b, 1);
      cairo_stroke(cr);
      PangoLayout* mark = text_layout(cr, "!", kIconMarkStyle);
      cairo_move_to(cr, 25, 21);
      pango_cairo_show_layout(cr, mark);
      g_object_unref(mark);
    }
    // Title.
    set_rgba(cr, 0.965, 0.965, 0.975, 1);
    PangoLayout* title = text_layout(cr, model_.title(), kCapsuleTitleStyle);
    cairo_move_to(cr, 44, 17);
    pango_cairo_show_layout(cr, title);
    g_object_unref(title);
    // Close button.
    rounded_rectangle(cr, w - 42, 14, 24, 24, 6);
    if (model_.hovered_action() == kCapsuleClose) {
      set_rgba(cr, 1, 1, 1, 0.08);
      cairo_fill_preserve(cr);
    }
    set_rgba(cr, 1, 1, 1, assistant ? 0.22 : 0.25);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    cairo_move_to(cr, w - 35, 21);
    cairo_line_to(cr, w - 25, 31);
    cairo_move_to(cr, w - 25, 21);
    cairo_line_to(cr, w - 35, 31);
    set_rgba(cr, 1, 1, 1, assistant ? 0.9 : 0.85);
    cairo_stroke(cr);
    // Error message.
    if (c.error) {
      set_rgba(cr, 0.72, 0.72, 0.72, 1);
      cairo_save(cr);
      // The model's layout moves the body down by 36 for this row; the clip keeps a longer message
      // from running into it.
      cairo_rectangle(cr, 18, 50, w - 36, 36);
      cairo_clip(cr);
      draw_wrapped_text(cr, model_.message(), kCapsuleMessageStyle, 18, 50, w - 36);
      cairo_restore(cr);
    }
    // Body, scrolled inside its rectangle.
    const Rect body = model_.scroll_rect();
    if (!body.empty()) {
      cairo_save(cr);
      cairo_rectangle(cr, body.x, body.y, body.width, body.height);
      cairo_clip(cr);
      set_rgba(cr, 0.88, 0.885, 0.9, 1);
      draw_wrapped_text(cr, c.body, kCapsuleBodyStyle, body.x, body.y - model_.scroll_offset(), w - 46);
      cairo_restore(cr);
    }
    // Buttons.
    const bool busy = c.busy != 0;
    for (const auto& button : model_.buttons()) {
      if (button.action == kCapsuleNone || button.rect.empty()) continue;
      const Rect& r = button.rect;
      const bool primary = button.action == kCapsulePrimary;
      const bool pressed = model_.pressed_action() == button.action;
      const bool hovered = model_.hovered_action() == button.action;
      rounded_rectangle(cr, r.x, r.y, r.width, r.height, 8);
      double label_alpha = 0.72;
      bool dark_label = false;
      // The same conditions under which pointer_released() refuses the primary action, so the
      // button looks off when it is off.
      if (primary && (busy || !c.primary_enabled)) {
        set_rgb255(cr, 42, 43, 46);
        cairo_fill(cr);
        label_alpha = 0.45;
      } else if (primary) {
        if (pressed) set_rgb255(cr, 226, 224, 218);
        else if (hovered) set_rgba(cr, 1, 1, 1, 1);
        else set_rgb255(cr, 242, 241, 237);
        cairo_fill(cr);
        dark_label = true;
      } else if (busy) {
        // Drops the outline unpainted; left in place, it could be painted along with a later
        // shape.
        cairo_new_path(cr);
        label_alpha = 0.45;
      } else if (pressed || hovered) {
        set_rgba(cr, 1, 1, 1, pressed ? 0.12 : 0.08);
        cairo_fill(cr);
      } else {
        cairo_new_path(cr);
      }
      if (dark_label) set_rgb255(cr, 22, 23, 25);
      else set_rgba(cr, 1, 1, 1, label_alpha);
      draw_centred_text(cr, button.label, capsule_button_style(c.family), r);
    }
  }
  // Countdown bar.
  if (model_.timeout_seconds() > 0) {
    const double progress = model_.progress();
    if (progress > 0) {
      // The bar grows from the left as time runs out: at progress 0.5 and w = 400, x is 14 and the
      // bar is 0.5 * 372 = 186 wide.
      const double x = terminal ? 12 : 14;
      const double scale = presentation_screen_() ? presentation_screen_()->scale : 1;
      rounded_rectangle(cr, x, h - 3, to_pixels(progress * (w - 2 * x), scale), 2, 1);
      set_rgb255(cr, 104, 196, 255, 0.78);
      cairo_fill(cr);
    }
  }
}

}  // namespace quorvel::native
