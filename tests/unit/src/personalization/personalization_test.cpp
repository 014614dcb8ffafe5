#include "src/personalization/personalization.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "base/failure.hpp"
#include "tests/support/failure_of.hpp"
#include "tests/support/local_entries.hpp"

namespace quorvel::personalization {
namespace {

using murmelin_core::StyleCategory;
using murmelin_core::StyleVariant;
using murmelin_core::valid_snippet_token;

struct MatchCase {
  std::string_view text;
  std::size_t position;
  std::string_view term;
  bool matches;
};
constexpr MatchCase kMatchCases[] = {
    {"cat", 0, "cat", true},
    {"concatenate", 3, "cat", false},  // inside a word on both sides
    {"cat,", 0, "cat", true},
    {"the cat", 4, "cat", true},  // at the very end
    {"cats", 0, "cat", false},
    {"_cat", 1, "cat", false},  // the underscore is a word character
    {"9cat", 1, "cat", false},
    {"OpenAI", 4, "AI", false},
    {"AI助手", 0, "AI", true},  // CJK neighbours are not word characters
    {"用AI写", 3, "ai", true},
    {"éAI", 2, "AI", true},   // nor are accented letters
    {"ＡAI", 3, "AI", true},  // nor full-width forms
    {"IPhone", 0, "iphone", true},
    {"iPhone", 0, "IPHONE", true},
    {"Yahoo!x", 0, "Yahoo!", true},     // a term ending in punctuation is open on that side
    {"xYahoo!", 1, "Yahoo!", false},    // but bounded where it starts with a letter
    {"a.b", 1, ".b", true},             // starts with punctuation: nothing checked on the left
    {"我们用北京话", 9, "北京", true},  // a Chinese term anywhere inside Chinese text
    {"Éclair", 0, "éclair", false},     // only ASCII letters fold
    {"北京", 1, "京", false},           // position inside a character
    {"北京", 0, "\xe5\x8c", false},     // end inside a character
    {"abc", 0, "   ", false},           // a blank term never matches
    {" cat", 0, " cat", true},          // the term is matched untrimmed
    {"abc", 2, "cd", false},            // past the end
    {"abc", 4, "c", false},
};

TEST(LexicalMatch, WordBoundsOnlyWhereTheTermHasWordCharacters) {
  for (const auto& c : kMatchCases)
    EXPECT_EQ(lexical_match(c.text, c.position, c.term), c.matches) << c.text << " @" << c.position << " " << c.term;
}

struct ReplacementCase {
  std::vector<VocabularyEvidence> vocabulary;
  std::string_view text;
  std::string_view replaced;
};

TEST(VocabularyReplacements, LongestSourceFirstAndNeverRescanned) {
  const ReplacementCase cases[] = {
      {{{"New", "NEW"}, {"New York", "NYC"}}, "New York City", "NYC City"},
      {{{"New", "NEW"}, {"New York", "NYC"}}, "New Jersey", "NEW Jersey"},
      {{{"cat", "Cat"}}, "concatenate cat, cat", "concatenate Cat, Cat"},
      {{{"AI", "A.I."}}, "OpenAI and AI助手", "OpenAI and A.I.助手"},
      {{{"北京", "Beijing"}}, "我们去北京吃饭", "我们去Beijing吃饭"},
      {{{"iphone", "iPhone"}}, "IPhone iphone IPHONE", "iPhone iPhone iPhone"},
      {{{"git", "Git"}}, "git", "Git"},  // the output is not scanned again
      {{{"ab", "b"}, {"b", "c"}}, "ab", "b"},
      {{{"", "Kubernetes"}}, "kubernetes", "kubernetes"},        // an empty source replaces nothing
      {{{"  ", "X"}}, "a  b", "a  b"},                           // nor does a blank one
      {{{"teh", "the"}, {"TEH", "THE"}}, "Teh end", "the end"},  // equal length: the newer (first) wins
      {{{"x", "y"}}, "", ""},
      {{{"é", "e"}}, "café", "cafe"},
  };
  for (const auto& c : cases) EXPECT_EQ(vocabulary_replacements(c.vocabulary, c.text), c.replaced) << c.text;
}

TEST(VocabularyReplacements, InvalidBytesAreCopied) {
  EXPECT_EQ(vocabulary_replacements({{"cat", "Cat"}},
                                    "\xff"
                                    "cat\xe4"),
            "\xff"
            "Cat\xe4");
}

TEST(ProtectSnippets, ExpandsLongestTriggerFirst) {
  const std::vector<LocalEntry> snippets{testing::snippet("my", "ME"), testing::snippet("my address", "1 Main St"),
                                         testing::snippet("addr", "ADDR")};
  EXPECT_EQ(protect_snippets(snippets, "my address please", false).text, "1 Main St please");
  EXPECT_EQ(protect_snippets(snippets, "my phone", false).text, "ME phone");
  EXPECT_EQ(protect_snippets(snippets, "address", false).text, "address");  // 'addr' is word-bounded
}

TEST(ProtectSnippets, EveryOccurrenceGetsItsOwnTokenInTextOrder) {
  const std::vector<LocalEntry> snippets{testing::snippet("sig", "Best,\nAnn "), testing::snippet("addr", "1 Main St")};
  const ProtectedText result = protect_snippets(snippets, "sig then addr then SIG", true);
  ASSERT_EQ(result.pairs.size(), 3u);
  EXPECT_EQ(result.pairs[0].content, "Best,\nAnn ");  // the content as stored, untrimmed
  EXPECT_EQ(result.pairs[1].content, "1 Main St");
  EXPECT_EQ(result.pairs[2].content, "Best,\nAnn ");
  EXPECT_NE(result.pairs[0].token, result.pairs[2].token);
  for (const auto& pair : result.pairs) EXPECT_TRUE(valid_snippet_token(pair.token)) << pair.token;
  EXPECT_EQ(result.text, result.pairs[0].token + " then " + result.pairs[1].token + " then " + result.pairs[2].token);
  EXPECT_EQ(restore_snippets(result.pairs, result.text), "Best,\nAnn  then 1 Main St then Best,\nAnn ");
}

TEST(ProtectSnippets, WithoutTokensThePairListIsEmpty) {
  EXPECT_TRUE(protect_snippets({testing::snippet("sig", "S")}, "sig", false).pairs.empty());
}

TEST(ProtectSnippets, DisabledSnippetsTakeNoPart) {
  const std::vector<LocalEntry> snippets{testing::snippet("sig", "S", false)};
  EXPECT_EQ(protect_snippets(snippets, "sig [[MU_SNIPPET_", true).text, "sig [[MU_SNIPPET_");
  // A disabled snippet is not checked either.
  EXPECT_EQ(protect_snippets({testing::snippet(" ", "", false)}, "x", false).text, "x");
}

struct SnippetFailureCase {
  std::vector<LocalEntry> snippets;
  std::string_view text;
  std::string_view code;
};

TEST(ProtectSnippets, ChecksInOrderAndFailsWhole) {
  const SnippetFailureCase cases[] = {
      {{testing::snippet("sig", "S")}, "no trigger here [[MU_SNIPPET_", "SNIPPET_TOKEN_INPUT_INVALID"},
      {{testing::snippet(" ", "S"), testing::snippet("a", "b")}, "a", "LOCAL_SNIPPET_INVALID"},
      {{testing::snippet("sig", "\u3000")}, "", "LOCAL_SNIPPET_INVALID"},  // an empty text still runs the checks
      {{testing::snippet("Sig", "A"), testing::snippet("sig", "B")}, "x", "LOCAL_ENTRY_CONFLICT"},
      // The marker is checked before the fields, the fields before the conflicts.
      {{testing::snippet("Sig", "A"), testing::snippet("sig", "B"), testing::snippet(" ", "C")},
       "[[MU_SNIPPET_",
       "SNIPPET_TOKEN_INPUT_INVALID"},
      {{testing::snippet("Sig", "A"), testing::snippet("sig", "B"), testing::snippet(" ", "C")},
       "x",
       "LOCAL_SNIPPET_INVALID"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(testing::message_of([&] { protect_snippets(c.snippets, c.text, true); }), c.code) << c.text;
}

TEST(ProtectSnippets, SameTriggerWithSameContentIsNoConflict) {
  EXPECT_EQ(protect_snippets({testing::snippet("Sig", "A"), testing::snippet("sig", "A")}, "SIG", false).text, "A");
}

TEST(ProtectSnippets, EqualLengthTriggersOrderByBytes) {
  // 'ab' and 'AB' are the same trigger with the same content; among different triggers of one
  // length the byte order decides only which is tried first, and only one can match a position.
  const std::vector<LocalEntry> snippets{testing::snippet("xy", "2"), testing::snippet("ab", "1")};
  EXPECT_EQ(protect_snippets(snippets, "ab xy", false).text, "1 2");
}

TEST(LocalReplacements, VocabularyThenSnippetsWithoutTokens) {
  Personalization p;
  p.vocabulary = {{"sigg", "sig"}};
  p.snippets = {testing::snippet("sig", "Best, Ann")};
  EXPECT_EQ(p.local_replacements("sigg"), "Best, Ann");
  EXPECT_EQ(testing::message_of([&] { p.local_replacements("[[MU_SNIPPET_"); }), "SNIPPET_TOKEN_INPUT_INVALID");
}

TEST(CanonicalTerms, DistinctTrimmedPreferredFormsUpToOneHundred) {
  Personalization p;
  p.vocabulary = {{"", " Foo "}, {"a", "foo"}, {"b", "Foo"}, {"c", "Bar"}};
  EXPECT_THAT(p.canonical_terms(), ::testing::ElementsAre("Foo", "foo", "Bar"));

  p.vocabulary.clear();
  for (int i = 0; i < 150; ++i) p.vocabulary.push_back({"", "term" + std::to_string(i)});
  const auto terms = p.canonical_terms();
  ASSERT_EQ(terms.size(), kMaxHotWords);
  EXPECT_EQ(terms.front(), "term0");
  EXPECT_EQ(terms.back(), "term99");
}

TEST(RestoreSnippets, RepeatedTokensAreRestoredEachTimeAndUnknownTextIsKept) {
  const std::string token = new_snippet_token();
  const std::vector<SnippetTokenPair> pairs{{token, "X"}, {token, "Y"}};  // the first pair wins
  EXPECT_EQ(restore_snippets(pairs, token + token + "[[MU_SNIPPET_"), "XX[[MU_SNIPPET_");
  EXPECT_EQ(restore_snippets({}, "abc"), "abc");
}

TEST(SnippetToken, FreshTokensAreValidAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string token = new_snippet_token();
    EXPECT_TRUE(valid_snippet_token(token)) << token;
    EXPECT_EQ(token[13 + 12], '4');  // version nibble of the UUID
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace quorvel::personalization
