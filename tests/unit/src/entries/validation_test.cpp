/*
 * Checks which error code field validation gives an imported entry, by running a table of kind,
 * title and body through validate_fields and comparing the result with an expected code or none.
 * The limits differ by kind: snippets have a trigger and content, vocabulary entries an original
 * and a correction, and another kind gets no code. Several rows sit on a limit or one step past
 * it, which fixes its exact value.
 */
#include "src/entries/validation.hpp"

#include <gtest/gtest.h>

namespace quorvel::entry_validation {
namespace {

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// An empty code means that the fields pass. The texts are std::string so that a row can hold a
// NUL, which needs the constructor with an explicit length.
struct FieldCase {
  const char* name;
  std::string kind, title, body;
  std::optional<std::string_view> code;
};

TEST(ValidateFields, NamesTheFirstBrokenRule) {
  // Characters and bytes are limited separately for vocabulary: 129 one-byte characters break the
  // character rule, while 86 Chinese characters are few enough but take 258 bytes and break the
  // byte rule.
  const FieldCase cases[] = {
      {"snippet passes", "snippet", "sig", "Best regards", std::nullopt},
      {"trigger of 120 characters", "snippet", repeat("触", 120), "x", std::nullopt},
      {"trigger of 121 characters", "snippet", repeat("a", 121), "x", "IMPORT_INVALID_TRIGGER"},
      {"trigger of 512 one-byte characters", "snippet", repeat("a", 512), "x", "IMPORT_INVALID_TRIGGER"},
      {"blank trigger", "snippet", "\u3000 ", "x", "IMPORT_INVALID_TRIGGER"},
      {"trigger with NUL", "snippet", std::string("a\0b", 3), "x", "IMPORT_INVALID_TRIGGER"},
      {"trigger checked before content", "snippet", "", "", "IMPORT_INVALID_TRIGGER"},
      {"blank content", "snippet", "sig", " \t\n", "IMPORT_INVALID_CONTENT"},
      {"content of 16,000 characters", "snippet", "sig", repeat("内", 16000), std::nullopt},
      {"content of 16,001 characters", "snippet", "sig", repeat("a", 16001), "IMPORT_INVALID_CONTENT"},
      {"content over 65,536 bytes", "snippet", "sig", repeat("内容", 10923), "IMPORT_INVALID_CONTENT"},
      {"content with NUL", "snippet", "sig", std::string("a\0", 2), "IMPORT_INVALID_CONTENT"},
      {"vocabulary passes", "vocabulary", "kwai", "Quorvel", std::nullopt},
      {"empty original", "vocabulary", "", "Quorvel", std::nullopt},
      {"original of 100 Chinese characters", "vocabulary", repeat("词", 100), "x", "IMPORT_VOCABULARY_BYTE_LIMIT"},
      {"original of 129 characters", "vocabulary", repeat("a", 129), "x", "IMPORT_INVALID_ORIGINAL"},
      {"original with NUL", "vocabulary", std::string("\0", 1), "x", "IMPORT_INVALID_ORIGINAL"},
      {"correction of only an ideographic space", "vocabulary", "a", "\u3000", "IMPORT_INVALID_CORRECTION"},
      {"correction of 129 characters", "vocabulary", "a", repeat("b", 129), "IMPORT_INVALID_CORRECTION"},
      {"correction of 86 Chinese characters", "vocabulary", "a", repeat("词", 86), "IMPORT_VOCABULARY_BYTE_LIMIT"},
      {"correction not trimmed", "vocabulary", "a", " b ", std::nullopt},
      {"other kinds never get a code", "style", "", std::string("\0", 1), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_fields(c.kind, c.title, c.body), c.code) << c.name;
}

}  // namespace
}  // namespace quorvel::entry_validation
