/*
 * Checks scaling, JPEG coding and grey conversion on small synthetic images. Pixels are three
 * bytes each, row after row without padding, and solid and at both rely on that layout.
 */
#include "native/context/window_image.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quorvel::native {
namespace {

WindowImage solid(int width, int height, unsigned char r, unsigned char g, unsigned char b) {
  WindowImage image{width, height, std::string(static_cast<std::size_t>(width) * height * 3, '\0')};
  for (std::size_t i = 0; i < image.rgb.size(); i += 3) {
    image.rgb[i] = static_cast<char>(r);
    image.rgb[i + 1] = static_cast<char>(g);
    image.rgb[i + 2] = static_cast<char>(b);
  }
  return image;
}

// In an image 4 wide, pixel (2, 1) starts at byte (1 * 4 + 2) * 3 = 18. The cast matters where
// char is signed, as 255 would otherwise read as -1.
unsigned char at(const WindowImage& image, int x, int y, int channel) {
  return static_cast<unsigned char>(image.rgb[(static_cast<std::size_t>(y) * image.width + x) * 3 + channel]);
}

TEST(WindowImage, ScalingAveragesTheCoveredPixelsAndGivesTheSizeAskedFor) {
  // Left half black, right half white: halving keeps the two halves, a 1-wide image is their mean.
  WindowImage image = solid(4, 2, 0, 0, 0);
  for (int y = 0; y < 2; ++y)
    for (int x = 2; x < 4; ++x)
      for (int c = 0; c < 3; ++c) image.rgb[(y * 4 + x) * 3 + c] = static_cast<char>(255);
  const WindowImage half = scale_image(image, 2, 1);
  ASSERT_EQ(half.rgb.size(), 2u * 1 * 3);
  EXPECT_EQ(at(half, 0, 0, 0), 0);
  EXPECT_EQ(at(half, 1, 0, 1), 255);
  // Four black and four white pixels average 1020 / 8 = 127.5, which is rounded up.
  EXPECT_EQ(at(scale_image(image, 1, 1), 0, 0, 2), 128);

  struct Size {
    int width, height;
  };
  const WindowImage large = solid(2560, 1600, 10, 20, 30);
  // The last size enlarges one side while shrinking the other. Averaging a solid image must leave
  // its green at 20 right up to the last pixel.
  for (const Size size : {Size{1600, 1000}, Size{7, 3}, Size{1, 1}, Size{3000, 5}}) {
    const WindowImage scaled = scale_image(large, size.width, size.height);
    EXPECT_EQ(scaled.width, size.width);
    EXPECT_EQ(scaled.height, size.height);
    ASSERT_EQ(scaled.rgb.size(), static_cast<std::size_t>(size.width) * size.height * 3);
    EXPECT_EQ(at(scaled, size.width - 1, size.height - 1, 1), 20) << size.width;
  }
}

TEST(WindowImage, JpegReadsBackAtItsSizeAndAHigherQualityCostsMoreBytes) {
  WindowImage image = solid(320, 200, 200, 40, 90);
  // A step of 7 reaches all three channels in turn; without such noise the quality would hardly
  // change the size.
  for (int i = 0; i < 320 * 200 * 3; i += 7) image.rgb[i] = static_cast<char>(std::rand() % 256);
  const std::string jpeg = encode_jpeg(image, 0.7);
  ASSERT_GT(jpeg.size(), 4u);
  EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
  const auto back = decode_jpeg(jpeg);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 320);
  EXPECT_EQ(back->height, 200);
  EXPECT_GT(encode_jpeg(image, 1.0).size(), encode_jpeg(image, 0.3).size());

  EXPECT_EQ(encode_jpeg(WindowImage{}, 0.7), "");
  // 2 by 2 pixels need 12 bytes, and this has 5.
  EXPECT_EQ(encode_jpeg(WindowImage{2, 2, "short"}, 0.7), "");
  EXPECT_FALSE(decode_jpeg("not a jpeg"));
  EXPECT_FALSE(decode_jpeg(jpeg.substr(0, 40)));
}

TEST(WindowImage, GraymapHoldsTheLumaOfEachPixel) {
  WindowImage image = solid(2, 1, 255, 255, 255);
  image.rgb[3] = image.rgb[4] = image.rgb[5] = 0;
  // The length is given because the black pixel is a zero byte: 11 bytes of header and 2 pixels.
  EXPECT_EQ(graymap(image), std::string("P5\n2 1\n255\n\xFF\x00", 13));
}

}  // namespace
}  // namespace quorvel::native
