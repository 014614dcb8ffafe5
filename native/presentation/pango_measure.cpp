/*
 * Measures and draws text through Pango layouts that prepare sets up alike, so measured line
 * breaks and drawn ones follow the same rules. Measuring uses the object's own context, while
 * drawing takes its layout from the cairo context. Line spacing in wrapped text comes from the
 * style's line height, not from the font. Each layout made here is released after use, except the
 * one text_layout returns, which its caller must release.
 */
#include "native/presentation/pango_measure.hpp"

#include <cmath>
#include <string>

namespace quorvel::native {
namespace {

PangoWeight weight_of(FontWeight weight) {
  switch (weight) {
    case FontWeight::Medium: return PANGO_WEIGHT_MEDIUM;
    case FontWeight::Semibold: return PANGO_WEIGHT_SEMIBOLD;
    // Regular leaves the switch and shares the final return, which also covers a value outside the
    // enum.
    case FontWeight::Regular: break;
  }
  return PANGO_WEIGHT_NORMAL;
}

void prepare(PangoLayout* layout, std::string_view text, const TextStyle& style, double wrap_width) {
  PangoFontDescription* font = font_for(style);
  pango_layout_set_font_description(layout, font);
  // The layout keeps its own copy of the description, so this one can be freed at once.
  pango_font_description_free(font);
  // The length is passed in bytes because a string_view need not end in a null character.
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  if (wrap_width > 0) {
    // Pango counts in units of 1/PANGO_SCALE, 1024 to a point here: a width of 120.5 becomes
    // 123392.
    pango_layout_set_width(layout, static_cast<int>(wrap_width * PANGO_SCALE));
    // Breaks between words, and inside a word only when it is too long for a line by itself.
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_line_spacing(layout, 0);
  } else {
    // -1 turns wrapping off, though line breaks in the text itself still start new lines.
    pango_layout_set_width(layout, -1);
  }
}

}  // namespace

PangoFontDescription* font_for(const TextStyle& style) {
  PangoFontDescription* font = pango_font_description_new();
  pango_font_description_set_family(font, "sans-serif");
  // An absolute size isn't scaled by the screen's DPI setting, which keeps text in step with the
  // layout's own lengths. The caller frees the result.
  pango_font_description_set_absolute_size(font, style.size * PANGO_SCALE);
  pango_font_description_set_weight(font, weight_of(style.weight));
  return font;
}

PangoTextMeasure::PangoTextMeasure() : context_(pango_font_map_create_context(pango_cairo_font_map_get_default())) {}

// Only the context is released: the default font map belongs to Pango.
PangoTextMeasure::~PangoTextMeasure() { g_object_unref(context_); }

double PangoTextMeasure::width(std::string_view text, const TextStyle& style) const {
  if (text.empty()) return 0;
  PangoLayout* layout = pango_layout_new(context_);
  prepare(layout, text, style, 0);
  PangoRectangle logical{};
  // The logical rectangle follows the advance widths, so trailing spaces count, unlike in the ink
  // rectangle.
  pango_layout_get_extents(layout, nullptr, &logical);
  g_object_unref(layout);
  return static_cast<double>(logical.width) / PANGO_SCALE;
}

double PangoTextMeasure::wrapped_height(std::string_view text, const TextStyle& style, double wrap_width) const {
  // Pango reports one line even for empty text, which would reserve a line's height for nothing.
  if (text.empty() || wrap_width <= 0) return 0;
  PangoLayout* layout = pango_layout_new(context_);
  prepare(layout, text, style, wrap_width);
  const int lines = pango_layout_get_line_count(layout);
  g_object_unref(layout);
  // Three lines at a line height of 17 give 51, whatever the font's own height.
  return lines * style.line_height;
}

PangoLayout* text_layout(cairo_t* cr, std::string_view text, const TextStyle& style, double wrap_width) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  prepare(layout, text, style, wrap_width);
  return layout;
}

void draw_centred_text(cairo_t* cr, std::string_view text, const TextStyle& style, const Rect& box) {
  PangoLayout* layout = text_layout(cr, text, style);
  PangoRectangle logical{};
  pango_layout_get_extents(layout, nullptr, &logical);
  const double w = static_cast<double>(logical.width) / PANGO_SCALE;
  const double h = static_cast<double>(logical.height) / PANGO_SCALE;
  // A text 40 wide in a box at x 10 and 100 wide starts at 10 + 30 = 40. Text wider than the box
  // sticks out equally on both sides.
  cairo_move_to(cr, std::round(box.x + (box.width - w) / 2), std::round(box.y + (box.height - h) / 2));
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
}

}  // namespace quorvel::native

namespace quorvel::native {

void draw_wrapped_text(cairo_t* cr, std::string_view text, const TextStyle& style, double x, double y, double width) {
  if (text.empty() || width <= 0) return;
  PangoLayout* layout = text_layout(cr, text, style, width);
  const int lines = pango_layout_get_line_count(layout);
  for (int i = 0; i < lines; ++i) {
    // The line belongs to the layout, so it isn't freed and must not be used after the unref.
    PangoLayoutLine* line = pango_layout_get_line_readonly(layout, i);
    PangoRectangle logical{};
    pango_layout_line_get_extents(line, nullptr, &logical);
    const double line_height = static_cast<double>(logical.height) / PANGO_SCALE;
    const double top = y + i * style.line_height + (style.line_height - line_height) / 2;
    // Pango draws a line from its baseline, and logical.y is the negative distance up to its top.
    // A top of 18 and a logical y of -12 put the baseline at 30.
    cairo_move_to(cr, x, std::round(top - static_cast<double>(logical.y) / PANGO_SCALE));
    pango_cairo_show_layout_line(cr, line);
  }
  g_object_unref(layout);
}

}  // namespace quorvel::native
