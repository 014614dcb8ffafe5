// Text measured and drawn with Pango in the desktop's sans-serif font. Sizes are points, one point
// being one logical pixel of the window system. Main-loop thread only (one Pango context).
#pragma once

#include <pango/pangocairo.h>

#include <string_view>

#include "native/presentation/geometry.hpp"

namespace quorvel::native {

// A font description of a style (absolute size in points).
PangoFontDescription* font_for(const TextStyle& style);

class PangoTextMeasure final : public TextMeasure {
 public:
  PangoTextMeasure();
  ~PangoTextMeasure() override;
  PangoTextMeasure(const PangoTextMeasure&) = delete;
  PangoTextMeasure& operator=(const PangoTextMeasure&) = delete;

  double width(std::string_view text, const TextStyle& style) const override;
  double wrapped_height(std::string_view text, const TextStyle& style, double wrap_width) const override;

 private:
  PangoContext* context_;
};

// A layout of `text` for drawing into `cr`: one line, or wrapped to `wrap_width` when above 0, with
// the style's line height between baselines.
PangoLayout* text_layout(cairo_t* cr, std::string_view text, const TextStyle& style, double wrap_width = 0);

// Draws one line centred in `box` (y downwards).
void draw_centred_text(cairo_t* cr, std::string_view text, const TextStyle& style, const Rect& box);

}  // namespace quorvel::native

namespace quorvel::native {
// Draws text wrapped to `width` from (x, y), one line per style line height (y downwards).
void draw_wrapped_text(cairo_t* cr, std::string_view text, const TextStyle& style, double x, double y, double width);
}  // namespace quorvel::native
