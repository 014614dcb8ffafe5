// A text measurer for presentation tests: every code point advances half the font size; wrapping
// breaks anywhere, so a text takes ceil(width / wrap width) lines.
#pragma once

#include <cmath>
#include <string_view>

#include "native/presentation/geometry.hpp"

namespace quorvel::testing {

class FixedTextMeasure final : public native::TextMeasure {
 public:
  static double code_points(std::string_view text) {
    double n = 0;
    for (const unsigned char c : text)
      if ((c & 0xC0) != 0x80) ++n;
    return n;
  }
  double width(std::string_view text, const native::TextStyle& style) const override {
    return code_points(text) * style.size / 2;
  }
  double wrapped_height(std::string_view text, const native::TextStyle& style, double wrap_width) const override {
    if (text.empty() || wrap_width <= 0) return 0;
    return std::ceil(width(text, style) / wrap_width) * style.line_height;
  }
};

}  // namespace quorvel::testing
