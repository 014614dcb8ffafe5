// Text measured with Pango in the desktop's fonts (no display needed): widths grow with the text and
// the weight, wrapped heights come in whole lines of the style's line height, Chinese text has width.
#include <gtest/gtest.h>

#include <cmath>

#include "native/presentation/pango_measure.hpp"

namespace quorvel::native {
namespace {

TEST(PangoMeasure, WidthsAndWrappedHeights) {
  PangoTextMeasure measure;
  const TextStyle body{13.5, FontWeight::Regular, 19};
  const TextStyle bold{13.5, FontWeight::Semibold, 19};
  EXPECT_EQ(measure.width("", body), 0);
  const double copy = measure.width("Copy result", body);
  EXPECT_GT(copy, 30);
  EXPECT_LT(copy, 150);
  EXPECT_GT(measure.width("Copy result, twice: Copy result", body), copy * 2);
  EXPECT_GT(measure.width("Copy result", bold), copy);
  EXPECT_GT(measure.width("复制结果", body), 4 * 10);
  EXPECT_GT(measure.width("Copy result", TextStyle{27, FontWeight::Regular, 38}), copy * 1.8);

  EXPECT_EQ(measure.wrapped_height("", body, 200), 0);
  EXPECT_EQ(measure.wrapped_height("one line", body, 200), 19);
  const std::string paragraph(60, 'w');
  const double tall = measure.wrapped_height(paragraph + " " + paragraph, body, 120);
  EXPECT_GT(tall, 19 * 4);
  EXPECT_EQ(std::fmod(tall, 19.0), 0.0);
  // A word longer than the line breaks inside the word instead of running out of the box.
  EXPECT_GT(measure.wrapped_height(paragraph, body, 60), 19);
}

}  // namespace
}  // namespace quorvel::native
