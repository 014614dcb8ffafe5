/*
 * Checks how header names become a suggested mapping: each row of the case table goes through one
 * loop, and the four positions of the expected mapping are the column indexes for original,
 * correction, trigger and content, left empty where no header matched.
 */
#include "src/import/mapping.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::import {
namespace {

struct SuggestionCase {
  const char* name;
  ImportTarget target;
  std::vector<std::string> columns;
  ImportFieldMapping expected;
};

// Columns are tried from the left, so "Trigger" at 1 wins over "phrase" at 3. Full-width letters
// stay full-width after lower-casing, so the last case finds no trigger and only CONTENT, column
// 1.
const SuggestionCase kSuggestionCases[] = {
    {"the Chinese snippet template", ImportTarget::Snippets, {"触发短语", "插入内容"}, {{}, {}, 0, 1}},
    {"the English vocabulary template, columns swapped",
     ImportTarget::Vocabulary,
     {"Correct to", "Original phrase (optional)"},
     {1, 0, {}, {}}},
    {"two words joined are not a synonym", ImportTarget::Vocabulary, {"Source Text", "Target"}, {{}, 1, {}, {}}},
    {"case, spaces, hyphens and underscores do not count",
     ImportTarget::Vocabulary,
     {"  ORIGINAL_phrase ", "Correct-To"},
     {0, 1, {}, {}}},
    {"full-width parentheses are kept", ImportTarget::Vocabulary, {"原来的词(可选)", "纠正为"}, {{}, 1, {}, {}}},
    {"the first matching column wins", ImportTarget::Snippets, {"text", "Trigger", "value", "phrase"}, {{}, {}, 1, 0}},
    {"a vocabulary file suggests no snippet fields", ImportTarget::Vocabulary, {"trigger", "content"}, {}},
    {"Unicode lower-casing", ImportTarget::Snippets, {"ＴＲＩＧＧＥＲ", "CONTENT"}, {{}, {}, {}, 1}},
};

TEST(SuggestedMapping, FromHeaderNames) {
  for (const auto& c : kSuggestionCases) EXPECT_EQ(suggested_mapping(c.target, c.columns), c.expected) << c.name;
}

}  // namespace
}  // namespace quorvel::import
