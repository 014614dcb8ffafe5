/*
 * Pins down which dictation requests are valid and which error is reported when several things are
 * wrong. Each validation case starts from a fresh valid request, applies one edit and compares the
 * single result of validate_request. The remaining tests cover the helpers on their own: the token
 * syntax, the counting of substrings, the order in which vocabulary pairs are applied and the JSON
 * forms of the enumerations and records.
 */
#include "core/request.hpp"

#include <gtest/gtest.h>

namespace murmelin_core {
namespace {

// Gives a distinct well-formed token for each n: 32 zero-padded lower-case hex digits, so 1
// becomes 31 zeros and a 1. The buffer's 33rd byte is for the terminating NUL.
std::string token(int n) {
  char digits[33];
  std::snprintf(digits, sizeof digits, "%032x", n);
  return std::string(kSnippetMarker) + digits + "]]";
}

// Must itself pass validation, or a case would report an error its edit did not cause. The first
// table row checks this with an edit that does nothing.
MobileDictationRequest valid_request() {
  MobileDictationRequest request;
  request.transcript = "hello world";
  return request;
}

using Edit = void (*)(MobileDictationRequest&);
struct ValidationCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  Edit edit;
  std::optional<RequestError> expected;
};

// Limits are tested on both sides, at the last length or count that passes and the first that
// fails. Lengths are bytes. The transcript is measured after trimming, but the client tag as it
// stands: 60 letters and 5 spaces make 65 and fail.
const ValidationCase kValidationCases[] = {
    {"minimal request passes", [](MobileDictationRequest&) {}, std::nullopt},
    {"version 2 is reported before everything else",
     [](MobileDictationRequest& r) {
       // Three faults at once; only the version may be reported.
       r.version = 2;
       r.transcript = "";
       r.client_tag = "";
     },
     RequestError::UnsupportedVersion},
    {"spaces and ideographic spaces are blank", [](MobileDictationRequest& r) { r.transcript = " \u3000 \u3000"; },
     RequestError::InvalidTranscript},
    {"trimmed 49152 bytes pass", [](MobileDictationRequest& r) { r.transcript = std::string(49152, 'a'); },
     std::nullopt},
    {"trimmed 49153 bytes fail", [](MobileDictationRequest& r) { r.transcript = std::string(49153, 'a'); },
     RequestError::InvalidTranscript},
    {"surrounding spaces do not count",
     [](MobileDictationRequest& r) {
       // 49352 bytes in all, of which 49152 remain after trimming, exactly the limit.
       r.transcript = std::string(100, ' ') + std::string(49152, 'a') + std::string(100, ' ');
     },
     std::nullopt},
    {"NUL inside the transcript", [](MobileDictationRequest& r) { r.transcript = std::string("a\0b", 3); },
     RequestError::InvalidTranscript},
    {"other control characters pass", [](MobileDictationRequest& r) { r.transcript = "a\tb\nc\x01"; }, std::nullopt},
    {"64-byte client tag passes", [](MobileDictationRequest& r) { r.client_tag = std::string(64, 't'); }, std::nullopt},
    {"65-byte client tag fails", [](MobileDictationRequest& r) { r.client_tag = std::string(65, 't'); },
     RequestError::InvalidClientTag},
    {"trailing spaces count towards the tag length",
     [](MobileDictationRequest& r) { r.client_tag = std::string(60, 't') + "     "; }, RequestError::InvalidClientTag},
    {"line feed in the tag", [](MobileDictationRequest& r) { r.client_tag = "macos-1.0.0\n"; },
     RequestError::InvalidClientTag},
    {"carriage return in the tag", [](MobileDictationRequest& r) { r.client_tag = "mac\ros"; },
     RequestError::InvalidClientTag},
    {"tab in the tag passes", [](MobileDictationRequest& r) { r.client_tag = "mac\tos"; }, std::nullopt},
    {"blank tag", [](MobileDictationRequest& r) { r.client_tag = "   "; }, RequestError::InvalidClientTag},
    {"500 evidence pairs pass",
     [](MobileDictationRequest& r) {
       // The pairs are all alike, so this also shows that repeated evidence is allowed, unlike
       // repeated tokens.
       r.evidence.assign(500, VocabularyEvidence{"a", "b"});
     },
     std::nullopt},
    {"501 evidence pairs fail",
     [](MobileDictationRequest& r) {
       r.evidence.assign(501, VocabularyEvidence{"a", "b"});
     },
     RequestError::InvalidEvidence},
    {"blank preferred form",
     [](MobileDictationRequest& r) {
       r.evidence = {{"a", " "}};
     },
     RequestError::InvalidEvidence},
    {"256-byte source passes",
     [](MobileDictationRequest& r) {
       r.evidence = {{std::string(256, 's'), "p"}};
     },
     std::nullopt},
    {"257-byte source fails",
     [](MobileDictationRequest& r) {
       r.evidence = {{std::string(257, 's'), "p"}};
     },
     RequestError::InvalidEvidence},
    {"NUL in evidence",
     [](MobileDictationRequest& r) {
       // The length is given because construction from the literal alone would stop at the NUL and
       // leave a valid "b".
       r.evidence = {{"a", std::string("b\0", 2)}};
     },
     RequestError::InvalidEvidence},
    {"evidence is tested before tokens",
     [](MobileDictationRequest& r) {
       // Both lists are faulty, and the evidence error must win.
       r.evidence = {{"", "b"}};
       r.snippet_tokens = {"bad"};
     },
     RequestError::InvalidEvidence},
    {"100 tokens each once pass",
     [](MobileDictationRequest& r) {
       // Drops the default text so that the transcript holds nothing but the tokens, 100 * 48 =
       // 4800 bytes with their spaces.
       r.transcript.clear();
       for (int i = 0; i < 100; ++i) {
         r.snippet_tokens.push_back(token(i));
         r.transcript += token(i) + " ";
       }
     },
     std::nullopt},
    {"101 tokens fail before any token is tested",
     [](MobileDictationRequest& r) { r.snippet_tokens.assign(101, "not a token"); },
     RequestError::InvalidSnippetTokens},
    {"malformed token", [](MobileDictationRequest& r) { r.snippet_tokens = {"[[MU_SNIPPET_x]]"}; },
     RequestError::InvalidSnippetTokens},
    {"same token listed twice",
     [](MobileDictationRequest& r) {
       // The transcript holds the token once, so its count is right and only the repeated listing
       // is at fault.
       r.transcript = "a " + token(1);
       r.snippet_tokens = {token(1), token(1)};
     },
     RequestError::DuplicateSnippetToken},
    {"token occurring twice",
     [](MobileDictationRequest& r) {
       // The two tokens touch, so an occurrence needs no space around it to be counted.
       r.transcript = token(1) + token(1);
       r.snippet_tokens = {token(1)};
     },
     RequestError::SnippetTokenCount},
    {"token missing from the transcript", [](MobileDictationRequest& r) { r.snippet_tokens = {token(1)}; },
     RequestError::SnippetTokenCount},
    {"token counted in the untrimmed transcript",
     [](MobileDictationRequest& r) {
       r.transcript = "x " + token(2) + " ";
       r.snippet_tokens = {token(2)};
     },
     std::nullopt},
};

TEST(ValidateRequest, ReportsTheFirstFailureInOrder) {
  for (const auto& c : kValidationCases) {
    // Built anew for each case so that no edit carries over into the next one.
    MobileDictationRequest request = valid_request();
    c.edit(request);
    EXPECT_EQ(validate_request(request), c.expected) << c.name;
  }
}

struct TokenCase {
  std::string_view text;
  bool valid;
};
constexpr TokenCase kTokenCases[] = {
    {"[[MU_SNIPPET_0123456789abcdef0123456789abcdef]]", true},
    {"[[MU_SNIPPET_0123456789abcdef0123456789abcdeF]]", false},   // upper-case digit
    {"[[MU_SNIPPET_0123456789abcdef0123456789abcde]]", false},    // 46 bytes
    {"[[MU_SNIPPET_0123456789abcdef0123456789abcdef0]]", false},  // 48 bytes
    {"[[MU_SNIPPEX_0123456789abcdef0123456789abcdef]]", false},   // other marker
    {"[[MU_SNIPPET_0123456789abcdef0123456789abcdeg]]", false},   // not hexadecimal
    {"[[MU_SNIPPET_0123456789abcdef0123456789abcdef]}", false},
    {"", false},
};

TEST(SnippetToken, Syntax) {
  for (const auto& c : kTokenCases) EXPECT_EQ(valid_snippet_token(c.text), c.valid) << c.text;
}

TEST(Occurrences, CountsNonOverlappingMatchesFromTheLeft) {
  // A match is skipped whole before the search goes on: "aaaa" gives matches at 0 and 2, while
  // "aaa" has only one byte left after the first.
  EXPECT_EQ(occurrences("aaaa", "aa"), 2u);
  EXPECT_EQ(occurrences("aaa", "aa"), 1u);
  EXPECT_EQ(occurrences("abc", "d"), 0u);
  EXPECT_EQ(occurrences("", "a"), 0u);
  // Two characters of three bytes each have boundaries at 0, 3 and 6; counting bytes would give 7.
  EXPECT_EQ(occurrences("你好", ""), 3u);  // every character boundary
  EXPECT_EQ(occurrences("", ""), 1u);
}

TEST(ReplacementOrder, LongestSourceFirstAndStable) {
  // Source lengths are 2, 4, 2, 1 and 4. Sorted by falling length, with ties in the given order,
  // that is abcd, wxyz, ab, xy, a. The longest goes first because "ab" and "a" also begin "abcd"
  // and could otherwise claim part of it.
  const std::vector<VocabularyEvidence> pairs = {{"ab", "1"}, {"abcd", "2"}, {"xy", "3"}, {"a", "4"}, {"wxyz", "5"}};
  const auto ordered = replacement_order(pairs);
  const std::vector<std::string> preferred = {ordered[0].preferred, ordered[1].preferred, ordered[2].preferred,
                                              ordered[3].preferred, ordered[4].preferred};
  EXPECT_EQ(preferred, (std::vector<std::string>{"2", "5", "1", "3", "4"}));
}

TEST(CoreJson, EnumerationsAndRecords) {
  namespace json = quorvel::json;
  EXPECT_THROW(json::from_text<CleanupLevel>(R"("Light")"), quorvel::Failure);
  EXPECT_THROW(json::from_text<CleanupLevel>(R"(" light")"), quorvel::Failure);
  // An enumeration may also be written as an object whose one key is the name and whose value is
  // null.
  EXPECT_EQ(json::from_text<CleanupLevel>(R"({"light":null})"), CleanupLevel::Light);
  EXPECT_EQ(json::to_text(DictationLanguage::ZhCn), R"("zh-CN")");
  EXPECT_EQ(json::to_text(OutputLanguage::KeepOriginal), R"("keepOriginal")");
  EXPECT_THROW(json::from_text<StyleSelection>(R"({"category":"work"})"), quorvel::Failure);
  // Keys may come in either order and an unknown one is ignored; writing puts category first
  // again.
  const auto selection = json::from_text<StyleSelection>(R"({"variant":"formal","category":"email","extra":1})");
  EXPECT_EQ(selection, (StyleSelection{StyleCategory::Email, StyleVariant::Formal}));
  EXPECT_EQ(json::to_text(selection), R"({"category":"email","variant":"formal"})");
  // A record can also be read from an array, with its values in field order.
  EXPECT_EQ(json::from_text<StyleSelection>(R"(["other","concise"])"),
            (StyleSelection{StyleCategory::Other, StyleVariant::Concise}));
  // A repeated key is an error; neither value is quietly preferred.
  EXPECT_THROW(json::from_text<StyleSelection>(R"({"category":"work","variant":"concise","variant":"formal"})"),
               quorvel::Failure);
  EXPECT_EQ(json::to_text(VocabularyEvidence{"open ai", "OpenAI"}), R"({"source":"open ai","preferred":"OpenAI"})");
  EXPECT_THROW(json::from_text<VocabularyEvidence>(R"({"source":"a"})"), quorvel::Failure);
}

}  // namespace
}  // namespace murmelin_core
