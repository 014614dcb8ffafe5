#include "src/import/text_decoding.hpp"

#include <gtest/gtest.h>
#include <iconv.h>

#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "base/text.hpp"
#include "src/import/csv.hpp"
#include "src/import/gbk.hpp"
#include "tests/support/failure_of.hpp"

namespace quorvel::import {
namespace {

using quorvel::testing::code_of;

std::string fixture(const char* name) {
  std::ifstream file(std::string(QUORVEL_FIXTURES) + "/import/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(DecodeText, Utf8WithOrWithoutByteOrderMark) {
  EXPECT_EQ(decode_text("a,b"), "a,b");
  EXPECT_EQ(decode_text("\xEF\xBB\xBF"
                        "纠正为"),
            "纠正为");
  // Only one mark is dropped; a second is text.
  EXPECT_EQ(decode_text("\xEF\xBB\xBF\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");
}

TEST(DecodeText, GbkFileSavedByALegacyEditorReadsAsItsText) {
  // Windows code page 936 as glibc writes it: the euro sign is the single byte 0x80, which
  // glibc's own GB18030 decoder refuses.
  const ParsedSource source = read_csv(decode_text(fixture("vocabulary-gbk.csv")));
  EXPECT_EQ(source.columns, (std::vector<std::string>{"原来的词（可选）", "纠正为"}));
  ASSERT_EQ(source.rows.size(), 2u);
  EXPECT_EQ(source.rows[0].cell(0), "布林德尔 韦夫");
  EXPECT_EQ(source.rows[1].cell(0), "€欧元");
  EXPECT_EQ(source.rows[1].cell(1), "欧元符号");
}

TEST(DecodeText, BytesThatAreNeitherUtf8NorGbkAreRefused) {
  for (const std::string_view bytes : {
           std::string_view("\xFF"),              // never a lead byte
           std::string_view("ab\x81"),            // a lead byte at the end
           std::string_view("\x81\x7F"),          // trail byte out of range
           std::string_view("\x81\x30\x81"),      // a four-byte sequence cut short
           std::string_view("\x81\x30\x20\x30"),  // third byte out of range
           std::string_view("\x84\x31\xA5\x30"),  // a four-byte pointer past the BMP ranges
           std::string_view("\xE3\x32\x9A\x36"),  // past U+10FFFF
           std::string_view("\xEF\xBB\xBF\xFF"),  // the mark does not make the rest text
       })
    EXPECT_EQ(code_of([&] { decode_text(bytes); }), "IMPORT_TEXT_ENCODING_UNSUPPORTED")
        << ::testing::PrintToString(bytes);
}

// The decoder's answer for every one-, two- and four-byte sequence equals glibc's GB18030 decoder
// (an independent table of the same standard) except where the two are known to differ.
class GbkAgainstIconv : public ::testing::Test {
 protected:
  GbkAgainstIconv() : iconv_(iconv_open("UTF-8", "GB18030")) {}
  ~GbkAgainstIconv() override { iconv_close(iconv_); }

  std::optional<std::string> iconv_decode(std::string_view bytes) {
    iconv(iconv_, nullptr, nullptr, nullptr, nullptr);
    char out[16];
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    char* at = out;
    std::size_t out_left = sizeof out;
    if (iconv(iconv_, &in, &in_left, &at, &out_left) == static_cast<std::size_t>(-1) || in_left != 0)
      return std::nullopt;
    return std::string(out, static_cast<std::size_t>(at - out));
  }

  // Sequences where the two decoders differ, and what the gbk decoder gives there.
  std::map<std::string, std::string> expected_differences() {
    std::map<std::string, std::string> d = {
        {"\x80", "€"},           // glibc refuses the single byte
        {"\xA3\xA0", "\u3000"},  // glibc: U+E5E5
        {"\xFE\x51", "\uE816"},  // glibc: U+20087, and so on
        {"\xFE\x52", "\uE817"}, {"\xFE\x53", "\uE818"}, {"\xFE\x6C", "\uE831"},
        {"\xFE\x76", "\uE83B"}, {"\xFE\x91", "\uE855"},
    };
    // GB18030-2022 moved these from four bytes to two; glibc refuses the four-byte forms, the gbk
    // decoder still reads them through its ranges.
    const char* vertical[] = {"\x84\x31\x82\x36", "\x84\x31\x82\x37", "\x84\x31\x82\x38", "\x84\x31\x82\x39",
                              "\x84\x31\x83\x30", "\x84\x31\x83\x31", "\x84\x31\x83\x32", "\x84\x31\x83\x33",
                              "\x84\x31\x83\x34", "\x84\x31\x83\x35"};
    for (std::size_t i = 0; i < std::size(vertical); ++i) {
      std::string c;
      text::append_utf8(c, 0xFE10 + static_cast<char32_t>(i));
      d[vertical[i]] = c;
    }
    const char* ideographs[] = {"\x82\x35\x90\x37", "\x82\x35\x90\x38", "\x82\x35\x90\x39", "\x82\x35\x91\x30",
                                "\x82\x35\x91\x31", "\x82\x35\x91\x32", "\x82\x35\x91\x33", "\x82\x35\x91\x34"};
    for (std::size_t i = 0; i < std::size(ideographs); ++i) {
      std::string c;
      text::append_utf8(c, 0x9FB4 + static_cast<char32_t>(i));
      d[ideographs[i]] = c;
    }
    return d;
  }

  void compare(const std::string& bytes, std::map<std::string, std::string>& differences, int& mismatches) {
    const auto ours = decode_gbk(bytes);
    const auto found = differences.find(bytes);
    if (found != differences.end()) {
      EXPECT_EQ(ours, std::optional(found->second)) << ::testing::PrintToString(bytes);
      EXPECT_NE(ours, iconv_decode(bytes)) << ::testing::PrintToString(bytes);
      differences.erase(found);
    } else if (ours != iconv_decode(bytes) && ++mismatches <= 10) {
      ADD_FAILURE() << ::testing::PrintToString(bytes);
    }
  }

  iconv_t iconv_;
};

TEST_F(GbkAgainstIconv, EverySequenceDecodesAsGlibcDoesSaveTheKnownDifferences) {
  auto differences = expected_differences();
  int mismatches = 0;
  for (int b = 0x80; b <= 0xFF; ++b) compare(std::string(1, static_cast<char>(b)), differences, mismatches);
  for (int lead = 0x81; lead <= 0xFE; ++lead)
    for (int trail = 0x40; trail <= 0xFF; ++trail)
      compare({static_cast<char>(lead), static_cast<char>(trail)}, differences, mismatches);
  for (int a = 0x81; a <= 0xFE; ++a)
    for (int b = 0x30; b <= 0x39; ++b)
      for (int c = 0x81; c <= 0xFE; ++c)
        for (int d = 0x30; d <= 0x39; ++d)
          compare({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)}, differences,
                  mismatches);
  EXPECT_EQ(mismatches, 0);
  EXPECT_TRUE(differences.empty()) << "a listed difference was never met";
}

TEST(DecodeGbk, MixesAsciiTwoAndFourByteSequences) {
  // "a", 0xA8BC (GB18030-2005's ḿ), the swapped four-byte pointer 7457, U+10000, "z".
  EXPECT_EQ(decode_gbk("a\xA8\xBC\x81\x35\xF4\x37\x90\x30\x81\x30z"), "a\u1E3F\uE7C7\U00010000z");
  // The two-byte codes GB18030-2022 took out of the Private Use Area.
  EXPECT_EQ(decode_gbk("\xA6\xD9\xFE\x59"), "\uFE10\u9FB4");
}

}  // namespace
}  // namespace quorvel::import
