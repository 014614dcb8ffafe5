/*
 * Spells out the 44-byte WAV header byte by byte and compares it with the results of encode and
 * header, so the layout is stated apart from the code under test.
 */
#include "base/wav.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace quorvel::wav {
namespace {

// Numbers are little-endian: 0x80 0x3E is 0x3E80 = 16000 samples a second, and 0x00 0x7D is 0x7D00
// = 32000 bytes a second, for one channel of 2-byte samples.
std::vector<std::uint8_t> expected_header(std::uint32_t data) {
  // The RIFF size leaves out its own 8-byte chunk header, so 44 - 8 = 36 header bytes are added to
  // the data.
  const std::uint32_t riff = data + 36;
  return {'R',
          'I',
          'F',
          'F',
          static_cast<std::uint8_t>(riff),
          static_cast<std::uint8_t>(riff >> 8),
          static_cast<std::uint8_t>(riff >> 16),
          static_cast<std::uint8_t>(riff >> 24),
          'W',
          'A',
          'V',
          'E',
          'f',
          'm',
          't',
          ' ',
          16,
          0,
          0,
          0,
          1,
          0,
          1,
          0,
          0x80,
          0x3E,
          0,
          0,
          0x00,
          0x7D,
          0,
          0,
          2,
          0,
          16,
          0,
          'd',
          'a',
          't',
          'a',
          static_cast<std::uint8_t>(data),
          static_cast<std::uint8_t>(data >> 8),
          static_cast<std::uint8_t>(data >> 16),
          static_cast<std::uint8_t>(data >> 24)};
}

TEST(WavEncode, TheHeaderThenThePcmWithoutAnOddLastByte) {
  const std::vector<std::uint8_t> three = {0x01, 0x02, 0x03};
  // Three bytes hold one whole sample, so the size field must say 2, the length after the cut.
  std::vector<std::uint8_t> expected = expected_header(2);
  expected.insert(expected.end(), {0x01, 0x02});
  EXPECT_EQ(encode(three), expected);
  EXPECT_EQ(encode({}), expected_header(0));
  EXPECT_EQ(encode(std::vector<std::uint8_t>{0x7F}), expected_header(0));

  const std::vector<std::uint8_t> segment(9'600'000, 0x55);  // the longest segment
  const auto file = encode(segment);
  // Asserted first because the comparisons below read 44 bytes and then the whole segment from the
  // file.
  ASSERT_EQ(file.size(), 9'600'044u);
  EXPECT_EQ(std::vector<std::uint8_t>(file.begin(), file.begin() + 44), expected_header(9'600'000));
  EXPECT_TRUE(std::equal(segment.begin(), segment.end(), file.begin() + 44));
}

TEST(WavHeader, MatchesTheWrappedFile) {
  const auto head = header(1234);
  EXPECT_EQ(std::vector<std::uint8_t>(head.begin(), head.end()), expected_header(1234));
}

}  // namespace
}  // namespace quorvel::wav
