#include "src/reference_context/context_lexical.hpp"

#include <gtest/gtest.h>

namespace quorvel::context_lexical {
namespace {

std::vector<Candidate> extract_from(std::string_view reference, std::string_view lexical = "",
                                    std::vector<std::string> terms = {}) {
  return extract(reference, lexical, terms);
}

std::vector<std::string> terms_of(const std::vector<Candidate>& candidates) {
  std::vector<std::string> out;
  for (const auto& c : candidates) out.push_back(c.term);
  return out;
}

TEST(ContextLexical, TokensJoinInnerMarksOnlyBeforeALetterOrDigit) {
  const std::string_view text = "GPT-4o and rc2.1_beta, x-";
  const std::vector<Token> expected = {{text.find("GPT"), "GPT-4o"},
                                       {text.find("and"), "and"},
                                       {text.find("rc2"), "rc2.1_beta"},
                                       {text.find("x-"), "x"}};
  EXPECT_EQ(tokens(text), expected);
  // A token never starts with a digit, and bytes of other characters are skipped.
  const std::string_view mixed = "42ab 中x9";
  EXPECT_EQ(tokens(mixed), (std::vector<Token>{{mixed.find("ab"), "ab"}, {mixed.find("x9"), "x9"}}));
}

TEST(ContextLexical, KeysAndIdentities) {
  EXPECT_EQ(relevance_key("Foo-Bar_baz.rc2"), "foobarbazrc2");
  EXPECT_EQ(relevance_key("a:b/c\\d e\u3000f"), "abcdef");
  // Each character is lowercased on its own: a final sigma is not a word-final form here.
  EXPECT_EQ(relevance_key("ΑΣ"), "ασ");
  EXPECT_EQ(relevance_key("İ"), "i\u0307");  // one character may lowercase to two
  EXPECT_EQ(identity("  Acme   Corp "), "acme corp");
  EXPECT_EQ(identity("Acme\t\nCORP"), "acme corp");
}

struct NoiseCase {
  std::string_view text;
  bool noise;
};

TEST(ContextLexical, Noise) {
  const NoiseCase cases[] = {
      {"/usr/bin", true},
      {"C:\\temp", true},
      {"c:/temp", true},
      {"\\\\server", true},
      {"~/notes", true},
      {"~\\notes", true},
      {"HTTPS://Example.com", true},
      {"see ftp://x", true},
      {"www.example.com", true},
      {"MailTo:a", true},
      {"data:image/png", true},
      {"user@example.com", true},
      {"user @example.com", false},
      {"user@example", false},
      {"kestrel", false},
      {"a.b@c", false},
      {"12:/x", false},
      {"ab:/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(noise(c.text), c.noise) << c.text;
}

struct CleanCase {
  std::string_view name;
  std::string text;
  std::optional<std::string> term;
};

TEST(ContextLexical, Clean) {
  const CleanCase cases[] = {
      {"curved quotes", "\u201CKestrel\u201D", "Kestrel"},
      {"a lone quote", "\"", std::nullopt},
      {"empty quotes", "\"\"", std::nullopt},
      {"corner brackets", "\u300C项目\u300D", "项目"},
      {"one pair only", "``x``", "`x`"},
      {"white space collapsed", "  Acme \t  Corp  ", "Acme Corp"},
      {"white space inside quotes", "\" Acme \"", "Acme"},
      {"no letter", "2024", std::nullopt},
      {"letter with digit", "r2", "r2"},
      {"line feed", "a\nb", std::nullopt},
      {"carriage return", "a\rb", std::nullopt},
      {"control character",
       "a\x01"
       "b",
       std::nullopt},
      {"C1 control", "a\u0090b", std::nullopt},
      {"64 characters", std::string(64, 'k'), std::string(64, 'k')},
      {"65 characters", std::string(65, 'k'), std::nullopt},
      {"64 Chinese characters",
       [] {
         std::string s;
         for (int i = 0; i < 64; ++i) s += "项";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 64; ++i) s += "项";
         return s;
       }()},
      {"8 words", "a b c d e f g h", "a b c d e f g h"},
      {"9 words", "a b c d e f g h i", std::nullopt},
      {"4 words and a mark", "one two three four!", std::nullopt},
      {"3 words and a mark", "one two three!", "one two three!"},
      {"4 words and a full-width semicolon", "one two three four；", std::nullopt},
      {"21 characters with a comma", "abcdefghij，abcdefghij", std::nullopt},
      {"20 characters with a comma", "abcdefghi，abcdefghij", "abcdefghi，abcdefghij"},
      {"49 characters in 3 words", std::string(20, 'a') + " " + std::string(20, 'b') + " " + std::string(7, 'c'),
       std::nullopt},
      {"49 characters in 2 words", std::string(24, 'a') + " " + std::string(24, 'b'),
       std::string(24, 'a') + " " + std::string(24, 'b')},
      {"a path", "`/usr/local/bin`", std::nullopt},
      {"an e-mail address", "ops@example.com", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.text), c.term) << c.name;
}

TEST(ContextLexical, LabelledValueRelatedToTheTranscriptRanksAboveOtherLabels) {
  // kestrel-core relates to the n-gram of "kestrel" and "core" (130 + 20), the project does not.
  const auto chosen = extract_from("Project: Alpha\nRepository: kestrel-core\n", "the kestrel core build");
  EXPECT_EQ(chosen, (std::vector<Candidate>{{"kestrel-core", kind::kRepository}, {"Alpha", kind::kProject}}));
  // Alone, the line yields only the labelled value: neither word is a token candidate.
  EXPECT_EQ(extract_from("Repository: kestrel-core", "the kestrel core build"),
            (std::vector<Candidate>{{"kestrel-core", kind::kRepository}}));
}

struct LabelCase {
  std::string_view line;
  std::vector<Candidate> expected;
};

TEST(ContextLexical, LabelRule) {
  const LabelCase cases[] = {
      {"项目：Kestrel", {{"Kestrel", kind::kProject}}},
      {"  \tREPO: lark", {{"lark", kind::kRepository}}},
      {"Repository : lark", {}},
      {"公司: Acme Corp", {{"Acme Corp", kind::kOrganization}}},
      {"model: qwen", {{"qwen", kind::kTechnicalTerm}}},
      {"客户：华东", {{"华东", kind::kUnknown}}},
      {"note: project: lark", {}},  // only the first mark of a line
      {"Repository: https://example.com/lark", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_from(c.line), c.expected) << c.line;
}

TEST(ContextLexical, QuoteAndTokenRules) {
  EXPECT_EQ(terms_of(extract_from("say \"Night Owl\" and `lark` then \u201CWren\u201D \u300C夜莺\u300D \"open")),
            (std::vector<std::string>{"Night Owl", "lark", "Wren", "夜莺"}));
  EXPECT_EQ(terms_of(extract_from("iOS Hello ABC ABC2 2024 r2 x")), (std::vector<std::string>{"iOS", "ABC2", "r2"}));
  // A line that is a link gives no tokens, but its quoted phrase still counts.
  EXPECT_EQ(terms_of(extract_from("https://example.com/GPT4 \"Kestrel\"")), (std::vector<std::string>{"Kestrel"}));
}

TEST(ContextLexical, VocabularyTermsAndRepeatedIdentitiesAreChosenOnce) {
  EXPECT_EQ(extract_from("Project: Acme   CORP", "", {"acme corp"}), std::vector<Candidate>{});
  // The labelled value (110) outranks the quoted one (90) of the same identity.
  EXPECT_EQ(extract_from("`kestrel`\nOwner: Kestrel"), (std::vector<Candidate>{{"Kestrel", kind::kUnknown}}));
}

TEST(ContextLexical, TwelveHighestRankedOfThirteen) {
  std::string reference = "r1 r2 r3 r4 r5 r6 r7 r8 r9 r10 r11 r12\nProduct: r13\n";
  const auto chosen = extract_from(reference);
  ASSERT_EQ(chosen.size(), kMaxCandidates);
  EXPECT_EQ(chosen.front(), (Candidate{"r13", kind::kProduct}));
  EXPECT_EQ(chosen.back().term, "r11");
}

struct RelationCase {
  std::string_view term;
  bool related;
};

TEST(ContextLexical, RelationToTheTranscript) {
  const RelationCase cases[] = {
      {"orbitol", true},   // one substitution
      {"orbtal", true},    // one character fewer
      {"orbitaal", true},  // one character more
      {"orbitxx", false},  // two substitutions, no containment
      {"orbit", true},     // containment, too short for the edit test
      {"orb", false},      // too short for containment
      {"ORBITAL", true},   // keys are lowercased
  };
  for (const auto& c : cases) {
    // A related term scores 110 and comes before the earlier, unrelated quote of score 90.
    const std::string reference = "\"zzzz\" \"" + std::string(c.term) + "\"";
    const auto chosen = extract_from(reference, "orbital");
    ASSERT_EQ(chosen.size(), 2u) << c.term;
    EXPECT_EQ(chosen.front().term == c.term, c.related) << c.term;
  }
  // The whole transcript's key counts as well as its n-grams of up to three tokens.
  EXPECT_EQ(extract_from("\"zzzz\" \"a b c d\"", "a b c d").front().term, "a b c d");
  EXPECT_EQ(extract_from("\"zzzz\" \"bcd\"", "a b c d").front().term, "bcd");
  EXPECT_EQ(extract_from("\"zzzz\" \"abcd\"", "a b c d").front().term, "abcd");
}

TEST(ContextLexical, CandidateJson) {
  EXPECT_EQ(to_json({"A \"B\"", kind::kProduct}), R"({"term":"A \"B\"","kind":"product"})");
}

}  // namespace
}  // namespace quorvel::context_lexical
