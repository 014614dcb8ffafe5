// Geometry and text measuring shared by the overlay and the capsule. Screen rectangles use the
// presentation coordinates: origin at the bottom left of the first screen, y growing upwards; the
// capsule's inner layout uses y growing downwards from its top edge. Lengths are points.
#pragma once

#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quorvel::native {

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  bool empty() const { return width <= 0 || height <= 0; }
  // Half-open on the far edges, so neighbouring screens never both hold a point.
  bool contains(Point p) const { return p.x >= x && p.x < x + width && p.y >= y && p.y < y + height; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Screen {
  std::uint32_t number = 0;
  Rect frame;
  Rect visible;        // without panels and docks (the work area)
  double scale = 1.0;  // device pixels per point; 0 or less counts as 1
};

// The screens of the machine, the main one first.
using Screens = std::vector<Screen>;

// Rounds to the screen's pixel grid.
inline double to_pixels(double value, double scale) {
  const double s = scale > 0 ? scale : 1.0;
  return std::round(value * s) / s;
}

enum class FontWeight : std::uint8_t { Regular, Medium, Semibold };

struct TextStyle {
  double size = 13;
  FontWeight weight = FontWeight::Regular;
  double line_height = 17;
};

// Measures text in the system font; the windows use Pango, tests a fixed-advance measurer.
class TextMeasure {
 public:
  virtual ~TextMeasure() = default;
  // Width of the text on one line.
  virtual double width(std::string_view text, const TextStyle& style) const = 0;
  // Height of the text wrapped to `wrap_width`, in whole lines of the style's line height.
  virtual double wrapped_height(std::string_view text, const TextStyle& style, double wrap_width) const = 0;
};

}  // namespace quorvel::native
