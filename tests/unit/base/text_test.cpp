/*
 * Checks the UTF-8 helpers: trimming, counting, boundaries, case mapping, repair and hex digits.
 * Valid and broken input share the tables, since the functions take arbitrary bytes and have a
 * defined answer for both. Lengths appear in bytes, scalars and UTF-16 units, and the tests show
 * how the three relate.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace quorvel::text {
namespace {

struct TrimCase {
  std::string_view input;
  std::string_view trimmed;
};
constexpr TrimCase kTrimCases[] = {
    {"", ""},
    {"  a b  ", "a b"},
    {"\t\n\v\f\rx\r\n", "x"},
    {"\u3000\u3000你好\u3000", "你好"},  // ideographic space
    {"\u00a0\u2000\u200a\u2028\u2029\u202f\u205f\u1680\u0085y", "y"},
    {"\u200bz\u200b", "\u200bz\u200b"},  // zero-width space is not White_Space
    {"\ufeffz", "\ufeffz"},              // nor is the byte-order mark
    {"\xff  ", "\xff"},                  // an invalid byte is kept
    {"  \xe3\x80", "\xe3\x80"},          // a truncated ideographic space is not space
};

TEST(Text, TrimUsesTheWhiteSpaceSet) {
  for (const auto& c : kTrimCases) EXPECT_EQ(trim(c.input), c.trimmed) << c.input;
}

TEST(Text, Blank) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \u3000\n"));
  EXPECT_FALSE(is_blank(" . "));
  EXPECT_FALSE(is_blank("\u200b"));
}

struct LengthCase {
  std::string_view input;
  std::size_t scalars;
  std::size_t utf16;
  bool valid;
};
// An invalid byte counts as one scalar and one UTF-16 unit. The encoded surrogate is therefore
// three, not one, and the truncated character two.
constexpr LengthCase kLengthCases[] = {
    {"", 0, 0, true},
    {"abc", 3, 3, true},
    {"é", 1, 1, true},
    {"你好", 2, 2, true},
    {"😀", 1, 2, true},  // astral: one scalar, two UTF-16 units
    {"a😀b", 3, 4, true},
    {"\xc0\x80", 2, 2, false},          // overlong NUL
    {"\xed\xa0\x80", 3, 3, false},      // surrogate
    {"\xf4\x90\x80\x80", 4, 4, false},  // beyond U+10FFFF
    {"\xe4\xbd", 2, 2, false},          // truncated
    {"\x80", 1, 1, false},
};

TEST(Text, CountsAndValidation) {
  for (const auto& c : kLengthCases) {
    EXPECT_EQ(scalar_count(c.input), c.scalars) << c.input;
    EXPECT_EQ(utf16_length(c.input), c.utf16) << c.input;
    EXPECT_EQ(valid_utf8(c.input), c.valid) << c.input;
  }
}

TEST(Text, CharacterBoundaries) {
  const std::string_view s = "a你😀";  // 1 + 3 + 4 bytes
  const bool expected[] = {true, true, false, false, true, false, false, false, true};
  // The loop includes s.size(), since the end of the text is a boundary; index 9 lies beyond it
  // and is not.
  for (std::size_t i = 0; i <= s.size(); ++i) EXPECT_EQ(is_char_boundary(s, i), expected[i]) << i;
  EXPECT_FALSE(is_char_boundary(s, 9));
  // Byte 3 lies within the character that starts at 1, and byte 7 within the one that starts at 4.
  // An index past the end is brought back to the size, 8.
  EXPECT_EQ(floor_char_boundary(s, 3), 1u);
  EXPECT_EQ(floor_char_boundary(s, 7), 4u);
  EXPECT_EQ(floor_char_boundary(s, 100), 8u);
  // The first two characters are one unit each but 1 and 3 bytes, so unit 2 is byte 4. The emoji
  // takes units 2 and 3, which makes 4 the end and 5 out of range.
  EXPECT_EQ(byte_offset_of_utf16(s, 2), 4u);
  EXPECT_EQ(byte_offset_of_utf16(s, 3), std::nullopt);  // inside the surrogate pair
  EXPECT_EQ(byte_offset_of_utf16(s, 4), 8u);
  EXPECT_EQ(byte_offset_of_utf16(s, 5), std::nullopt);
}

// Bytes outside ASCII pass through, so Ä and ä count as different here.
TEST(Text, AsciiCaseFoldingLeavesOtherBytes) {
  EXPECT_EQ(ascii_lowercase("Com.Apple.SAFARI"), "com.apple.safari");
  EXPECT_EQ(ascii_lowercase("ÄÖ"), "ÄÖ");
  EXPECT_EQ(ascii_uppercase("abc-é"), "ABC-é");
  EXPECT_TRUE(equals_ignore_ascii_case("OpenAI", "openai"));
  EXPECT_FALSE(equals_ignore_ascii_case("Ä", "ä"));
  EXPECT_FALSE(equals_ignore_ascii_case("ab", "abc"));
}

TEST(Text, UnicodeLowercaseIsTheFullMapping) {
  EXPECT_EQ(unicode_lowercase("Kubernetes ÄRGER"), "kubernetes ärger");
  EXPECT_EQ(unicode_lowercase("ΟΔΟΣ"), "οδος");  // final sigma
  EXPECT_EQ(unicode_lowercase("İ"), "i\u0307");  // one character becomes two
  EXPECT_EQ(unicode_lowercase("北京ＡＢ"), "北京ａｂ");
  EXPECT_EQ(unicode_lowercase(""), "");
  // The literal is split because a hex escape takes in following hex digits, and B is one. The
  // invalid byte becomes U+FFFD while the letters around it are still lowered.
  EXPECT_EQ(unicode_lowercase("A\xff"
                              "B"),
            "a\ufffd"
            "b");
}

TEST(Text, AppendUtf8RoundTrips) {
  // The characters take one to four bytes in UTF-8, so each encoded length is tried.
  for (const char32_t c : {U'a', U'é', U'你', U'😀', U'\u3000'}) {
    std::string out;
    append_utf8(out, c);
    const Decoded d = decode_at(out, 0);
    EXPECT_EQ(d.scalar, c);
    // The decoded length must cover the whole output, which shows that nothing extra was appended.
    EXPECT_EQ(d.length, out.size());
  }
}

// The replacement is per byte, not per broken sequence, in line with the counts above.
TEST(Text, ToValidUtf8ReplacesEachInvalidByte) {
  EXPECT_EQ(to_valid_utf8("a你\xef\xbf\xbd"), "a你\xef\xbf\xbd");  // a real U+FFFD stays one
  EXPECT_EQ(to_valid_utf8("a\x80z"), "a\xef\xbf\xbdz");
  EXPECT_EQ(to_valid_utf8("\xe4\xbd"), "\xef\xbf\xbd\xef\xbf\xbd");  // truncated: two bytes, two marks
}

TEST(Text, HexDigitsOfEitherCase) {
  struct Case {
    char c;
    int value;
  };
  constexpr Case kCases[] = {
      {'0', 0},  {'9', 9},   {'a', 10},    {'f', 15}, {'A', 10}, {'F', 15},
      {'g', -1}, {'G', -1},  {'/', -1},    {':', -1}, {'@', -1}, {'`', -1},  // the neighbours of each range
      {' ', -1}, {'\0', -1}, {'\xff', -1},
  };
  // Printed as a number, because NUL and 0xff would not be readable as characters.
  for (const auto& c : kCases) EXPECT_EQ(hex_digit(c.c), c.value) << static_cast<int>(c.c);
}

}  // namespace
}  // namespace quorvel::text
