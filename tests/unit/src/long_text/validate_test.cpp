/*
 * Tests the two functions that look at the model's answers. The first compares one answer with its
 * source and returns the code of a failure, or nothing when the answer passes. The second reads
 * the answers given so far and finds the number with which a following list continues. Both are
 * plain functions of text, so a table of cases drives each of them.
 */
#include "src/long_text/validate.hpp"
#include "tests/support/local_entries.hpp"

#include <gtest/gtest.h>

namespace quorvel::long_text {
namespace {

using murmelin_core::OutputLanguage;

using testing::kSnippetToken;
// Has the form of a real token but different digits, so an answer holding it fails because it is
// not the source's token.
constexpr std::string_view kOtherToken = "[[MU_SNIPPET_fedcba9876543210fedcba9876543210]]";

std::string chars(std::size_t n) { return std::string(n, 'x'); }
// Output of other letters, so that a long output never holds the source twice.
std::string other_chars(std::size_t n) { return std::string(n, 'y'); }

struct ValidateCase {
  std::string_view name;
  std::string source;
  std::string output;
  OutputLanguage language;
  std::string_view expected;  // "none" when the output passes
};

TEST(LongTextValidate, Table) {
  const std::string token(kSnippetToken);
  // The pairs of sizes enclose the limits: 18 of 100 letters passes and 16 fails; 94 for 10 passes
  // and 95 fails unless translating. In the filler case 96 letters remain once the fillers are
  // left out, so 20 is enough; with their 37 letters counted, 20 of 133 would be about 15 percent
  // and fail. Repetition is found with spaces and punctuation ignored, so a source made of dots
  // alone cannot be repeated.
  const ValidateCase cases[] = {
      {"edited text", "hello world", "Hello, world.", OutputLanguage::KeepOriginal, "none"},
      {"blank", "hello", " \n\u3000", OutputLanguage::KeepOriginal, "LONG_TEXT_INCOMPLETE_OUTPUT"},
      {"bell", "hello", "hel\alo", OutputLanguage::KeepOriginal, "LONG_TEXT_INCOMPLETE_OUTPUT"},
      {"C1 control", "hello", "hel\u0085lo", OutputLanguage::KeepOriginal, "LONG_TEXT_INCOMPLETE_OUTPUT"},
      {"tab, line feed, carriage return", "hello there", "hello\tthere\r\n", OutputLanguage::KeepOriginal, "none"},
      {"omission: 18 of 100 passes", chars(100), other_chars(18), OutputLanguage::KeepOriginal, "none"},
      {"omission: 16 of 100 fails", chars(100), other_chars(16), OutputLanguage::KeepOriginal,
       "LONG_TEXT_GROSS_OMISSION"},
      {"dropped fillers are not omitted",
       chars(16) + "嗯，呃，那个，sorry,no,you know,i mean,不是，不对，我说错了更正为应该是" + chars(80),
       other_chars(20), OutputLanguage::KeepOriginal, "none"},
      {"fillers match with exact case only", "Sorry," + chars(95), other_chars(16), OutputLanguage::KeepOriginal,
       "LONG_TEXT_GROSS_OMISSION"},
      {"expansion: 94 for 10 passes", chars(10), other_chars(94), OutputLanguage::KeepOriginal, "none"},
      {"expansion: 95 for 10 fails", chars(10), other_chars(95), OutputLanguage::KeepOriginal,
       "LONG_TEXT_EXCESSIVE_EXPANSION"},
      {"expansion allowed when translating", chars(10), other_chars(95), OutputLanguage::EnUs, "none"},
      {"source written twice", "we meet at noon", "we meet at noon. we meet, at noon!", OutputLanguage::KeepOriginal,
       "LONG_TEXT_REPEATED_SOURCE"},
      {"repetition across scripts", "会议在三点", "会议在三点。会议 在三点", OutputLanguage::KeepOriginal,
       "LONG_TEXT_REPEATED_SOURCE"},
      {"repeated source without alphanumerics", "...", "......", OutputLanguage::KeepOriginal, "none"},
      {"token kept", "see " + token, "See " + token + ".", OutputLanguage::KeepOriginal, "none"},
      {"token dropped", "see " + token + " now", "See now.", OutputLanguage::KeepOriginal,
       "LONG_TEXT_SNIPPET_INTEGRITY"},
      {"token duplicated", "see " + token, "See " + token + token, OutputLanguage::KeepOriginal,
       "LONG_TEXT_SNIPPET_INTEGRITY"},
      {"token altered", "see " + token, "See " + std::string(kOtherToken), OutputLanguage::KeepOriginal,
       "LONG_TEXT_SNIPPET_INTEGRITY"},
      {"unclosed marker in the output", "see it", "See [[MU_SNIPPET_ it", OutputLanguage::KeepOriginal,
       "LONG_TEXT_SNIPPET_INTEGRITY"},
      {"unclosed marker in the source", "[[MU_SNIPPET_ [[MU_SNIPPET_x]]", "text", OutputLanguage::KeepOriginal,
       "LONG_TEXT_SNIPPET_INTEGRITY"},
  };
  for (const auto& c : cases) {
    const auto code = validate(c.source, c.output, c.language);
    // An empty result means that the answer passed and is compared as "none".
    EXPECT_EQ(code.value_or("none"), c.expected) << c.name;
  }
}

struct ListCase {
  std::string_view answers;
  std::uint64_t next;
};

TEST(LongTextListNumber, LastNumberedLineDecides) {
  // Lines without a number do not reset the count: "Version 2.0" after item 4 still gives 5.
  // Chinese numerals are read as well, so 一百零五 is 105 and gives 106. A leading plus is accepted
  // but a minus is not. The largest 64-bit number stays as it is instead of wrapping to 0, and one
  // above it is not taken as a number, which leaves the starting value 1.
  const ListCase cases[] = {
      {"", 1},
      {"Plain paragraph.", 1},
      {"1. First\n2. Second\n3. Third point", 4},
      {"（十二）条款", 13},
      {"二十、", 21},
      {"一百零五、事项", 106},
      {"十、", 11},
      {"3. Third point\n\nAn ordinary paragraph.\nAnother one", 4},
      {"4. Item\r\nVersion 2.0", 5},
      {"Version 2.0", 1},
      {"3.14 is pi", 4},
      {"  (7) seventh", 8},
      {"+5. plus", 6},
      {"+. nothing", 1},
      {"-3. negative", 1},
      {"18446744073709551615. largest", 18446744073709551615u},
      {"18446744073709551616. too large", 1},
      {"first\n\n2) second", 3},
      {"\u30009、全角空格", 10},
  };
  for (const auto& c : cases) EXPECT_EQ(next_list_number(c.answers), c.next) << c.answers;
}

}  // namespace
}  // namespace quorvel::long_text
