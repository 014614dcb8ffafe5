/*
 * Covers two readers that answer with an empty optional where others throw. try_parse is held
 * against parse, and leading_string_member looks for one string member of the outermost object
 * without needing the rest of the text to be complete.
 */
#include "base/json_readers.hpp"

#include <gtest/gtest.h>

namespace quorvel::json {
namespace {

using std::string_view_literals::operator""sv;

// The refused texts are a broken object, a repeated key, a raw NUL after a number, nesting 129
// deep and the empty text. The sv suffix keeps the NUL, which a plain C string would end at.
TEST(JsonTryParse, IsTheStrictParseOrNothing) {
  EXPECT_EQ(try_parse(R"({"a":[1,2]})"), parse(R"({"a":[1,2]})"));
  for (const std::string& refused : {std::string("{no"), std::string(R"({"a":1,"a":2})"), std::string("1\0"sv),
                                     std::string(129, '[') + std::string(129, ']'), std::string()})
    EXPECT_EQ(try_parse(refused), std::nullopt) << ::testing::PrintToString(refused);
}

struct LeadingCase {
  std::string_view text;
  std::optional<std::string> text_member;
  const char* why;
};
const LeadingCase kLeadingCases[] = {
    {R"({"text":"hi","tokens":["a","b"]})", "hi", "the member first"},
    {R"({"tokens":[{"text":"inner"}],"text":"outer"})", "outer", "a nested member of the same name is not it"},
    {R"({"text":"hi",)", "hi", "what follows the member is never read"},
    {R"({"text":3,"other":"x"})", std::nullopt, "not a string"},
    {R"({"tokens":[1,2]})", std::nullopt, "absent"},
    {R"(["text","hi"])", std::nullopt, "not an object"},
    {R"("text")", std::nullopt, "a scalar"},
    {R"({"tokens":[)", std::nullopt, "broken off before the member"},
    {"{\"a\":\"x\0\",\"text\":\"hi\"}"sv, std::nullopt, "a raw NUL"},
};

TEST(JsonLeadingMember, ReadsOnlyAsFarAsTheMember) {
  for (const auto& c : kLeadingCases) EXPECT_EQ(leading_string_member(c.text, "text"), c.text_member) << c.why;
  // The object itself adds a level, so the arrays here reach depth 201, and those below reach 101,
  // which is still accepted.
  const std::string deep = R"({"a":)" + std::string(200, '[') + std::string(200, ']') + R"(,"text":"late"})";
  EXPECT_EQ(leading_string_member(deep, "text"), std::nullopt) << "nesting beyond the limit on the way";
  const std::string within = R"({"a":)" + std::string(100, '[') + std::string(100, ']') + R"(,"text":"late"})";
  EXPECT_EQ(leading_string_member(within, "text"), "late");
}

}  // namespace
}  // namespace quorvel::json
