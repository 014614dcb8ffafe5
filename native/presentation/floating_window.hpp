// A floating window of the overlay and the capsule: an override-redirect GTK window (the window
// manager neither decorates, places nor focuses it; it does not accept the focus and is not focused
// when mapped), kept above by raising it whenever it is shown. It has an alpha channel where a
// compositor runs; elsewhere its outline is a shape mask. Its input region follows the outline, or is
// empty while it lets the pointer through. Main-loop thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>

namespace quorvel::native {

class FloatingWindow {
 public:
  struct Hooks {
    // Draws the content into a window of `width` × `height` (y downwards); the background is clear.
    std::function<void(cairo_t*, double width, double height)> draw;
    // Adds the outline (a closed path) of a window of that size.
    std::function<void(cairo_t*, double width, double height)> outline;
    std::function<void(const GdkEventButton&)> pressed;
    std::function<void(const GdkEventButton&)> released;
    std::function<void(const GdkEventMotion&)> moved;
    std::function<void(const GdkEventCrossing&)> entered;
    std::function<void(const GdkEventCrossing&)> left;
    std::function<void(const GdkEventScroll&)> scrolled;
  };

  FloatingWindow(const char* name, Hooks hooks);
  ~FloatingWindow();
  FloatingWindow(const FloatingWindow&) = delete;
  FloatingWindow& operator=(const FloatingWindow&) = delete;

  // Moves and sizes the window (root coordinates) and reshapes it when the size changed.
  void place(const GdkRectangle& frame);
  void show();
  void hide();
  bool shown() const;
  void let_pointer_through(bool through);
  void redraw();
  GtkWidget* widget() const { return window_; }

 private:
  void reshape();

  Hooks hooks_;
  GtkWidget* window_;
  bool composited_ = false;
  bool through_ = false;
  GdkRectangle frame_{0, 0, 0, 0};
};

// Adds a rounded rectangle path.
void rounded_rectangle(cairo_t* cr, double x, double y, double width, double height, double radius);

}  // namespace quorvel::native
