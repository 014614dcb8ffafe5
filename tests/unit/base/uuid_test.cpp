/*
 * Holds parse to the spellings of a UUID it must accept or refuse, then writes a random id in both
 * text forms and expects each to parse back to the same bytes.
 */
#include "base/uuid.hpp"

#include <gtest/gtest.h>

namespace quorvel::uuid {
namespace {

struct ParseCase {
  std::string_view text;
  bool valid;
};
constexpr ParseCase kParseCases[] = {
    {"67e55044-10b1-426f-9247-bb680e5fe0c8", true},
    {"67E55044-10B1-426F-9247-BB680E5FE0C8", true},
    {"67e5504410b1426f9247bb680e5fe0c8", true},
    {"{67e55044-10b1-426f-9247-bb680e5fe0c8}", true},
    {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", true},
    {"", false},
    {"67e55044-10b1-426f-9247-bb680e5fe0c", false},   // 35 characters
    {"67e55044-10b1-426f-9247-bb680e5fe0cg", false},  // not hexadecimal
    {"67e5504-410b1-426f-9247-bb680e5fe0c8", false},  // hyphen out of place
    {"{67e5504410b1426f9247bb680e5fe0c8}", false},    // braces hold the hyphenated form
    {"(67e55044-10b1-426f-9247-bb680e5fe0c8)", false},
    {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", false},
    {" 67e55044-10b1-426f-9247-bb680e5fe0c8", false},
};

TEST(Uuid, ParsesTheStandardForms) {
  for (const auto& c : kParseCases) EXPECT_EQ(parse(c.text).has_value(), c.valid) << c.text;
  // Letter case and the urn prefix must leave no trace in the parsed bytes. The table lists both
  // spellings as valid, so two empty results cannot pass unnoticed.
  EXPECT_EQ(parse("67E55044-10B1-426F-9247-BB680E5FE0C8"), parse("urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"));
}

TEST(Uuid, RandomIdsAreVersionFourInBothForms) {
  const Bytes id = random_v4();
  const std::string text = hyphenated(id);
  // The indexing below needs the full length. 8+1+4+1 = 14 opens the third group, 14+4+1 = 19 the
  // fourth.
  ASSERT_EQ(text.size(), 36u);
  EXPECT_EQ(text[14], '4');
  EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos);  // RFC variant
  EXPECT_EQ(parse(text), id);
  EXPECT_EQ(parse(simple(id)), id);
  EXPECT_NE(random_v4(), id);
}

}  // namespace
}  // namespace quorvel::uuid
