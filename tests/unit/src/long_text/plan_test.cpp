/*
 * Tests how a long transcript is divided into units that each fit a model's limits. The plan cuts
 * repeatedly at the best boundary within reach, while candidate builds one unit for a given byte
 * range or fails when it is too large; the tests use it to measure a real unit and then set a
 * limit exactly at or one byte past that size. Offsets are bytes, and the units carry their
 * neighbouring text as read-only context. Smaller tests cover the estimates and checks that the
 * plan rests on.
 */
#include "src/long_text/plan.hpp"

#include <gtest/gtest.h>

#include "src/personalization/personalization.hpp"
#include "tests/support/failure_of.hpp"
#include "tests/support/local_entries.hpp"

namespace quorvel::long_text {
namespace {

using personalization::PreparedDictation;
using testing::code_of;

using testing::kSnippetToken;

// Takes a complete object from a placeholder document and then replaces its text. The transcript
// is held in two places that must agree; the second is copied from the first because the parameter
// has already been moved from.
PreparedDictation prepared_for(std::string transcript, std::vector<std::string> tokens = {}) {
  PreparedDictation prepared = personalization::Personalization{}.prepare_document("placeholder", {});
  prepared.request.transcript = std::move(transcript);
  prepared.request.snippet_tokens = std::move(tokens);
  prepared.transcript = prepared.request.transcript;
  return prepared;
}

settings::DictationSettings model(std::string name) {
  settings::DictationSettings settings;
  settings.text_model = std::move(name);
  return settings;
}

// For a model of another class the answer estimate is ⌈1.1 × bytes⌉ + 256; an output limit of
// 256 + 110 lets exactly 100 source bytes fit.
const settings::DictationSettings kOther = model("other-model");
// 100 bytes need 110 + 256 = 366, exactly the limit; 101 need ⌈111.1⌉ + 256 = 368 and fail.
constexpr std::size_t kLargestFit = 100;
// The members are the payload bytes, the output limit and the time limit. Here the output limit is
// meant to be the one that decides.
constexpr LongTextLimits kHundredBytes{61'440, 256 + 110, 90};
constexpr LongTextLimits kGenerous{61'440, 8'192, 90};

std::vector<Span> cuts(const std::vector<LongTextUnit>& units) {
  std::vector<Span> out;
  for (const auto& unit : units) out.emplace_back(unit.start, unit.end);
  return out;
}

TEST(LongTextPlan, RulesTextIsOneLineOf579Bytes) {
  EXPECT_EQ(rules_text().size(), 579u);
  EXPECT_TRUE(rules_text().starts_with("\nLONG_TEXT_PLAIN_V2:"));
  // The search starts at 1 to skip the line feed that the rules begin with and that separates them
  // from the prompt before them.
  EXPECT_EQ(rules_text().find('\n', 1), std::string_view::npos);
}

TEST(LongTextPlan, LargestFitFollowsTheAnswerEstimate) {
  const auto prepared = prepared_for(std::string(300, 'a'));
  const reference_context::Captured none;
  EXPECT_EQ(code_of([&] { candidate(prepared, kOther, none, kHundredBytes, 0, kLargestFit); }), "none");
  EXPECT_EQ(code_of([&] { candidate(prepared, kOther, none, kHundredBytes, 0, kLargestFit + 1); }),
            "LONG_TEXT_BOUNDARY_TOO_LARGE");
}

struct BoundaryCase {
  std::string_view name;
  // Break characters placed so that each ends at `max` − offset: {character, offset}.
  std::vector<std::pair<std::string, std::size_t>> breaks;
  std::size_t expected_offset;  // the cut, as `max` − offset
};

TEST(LongTextPlan, BoundaryPrefersLineFeedThenSentenceEndThenSpace) {
  // The floor is byte 70 of 100, so a break must start within the last 30 bytes to count. A space
  // that ends at 71 starts at 70 and is used; one that ends at 69 is ignored, and the cut falls at
  // 100.
  constexpr std::size_t kFloor = 7 * kLargestFit / 10;
  constexpr std::size_t kToFloor = kLargestFit - kFloor;
  const BoundaryCase cases[] = {
      {"line feed", {{"\n", 20}, {".", 5}, {" ", 2}}, 20},
      {"line feed below the floor loses to a sentence end", {{"\n", 40}, {".", 25}, {" ", 2}}, 25},
      {"space when nothing stronger", {{"\n", 40}, {".", 35}, {" ", 28}}, 28},
      {"clause break", {{"，", 10}}, 10},
      {"ideographic full stop", {{"。", 12}, {" ", 3}}, 12},
      {"character starting exactly at the floor", {{" ", kToFloor - 1}}, kToFloor - 1},
      {"character starting below the floor", {{" ", kToFloor + 1}}, 0},
      {"enumeration comma is no boundary", {{"、", 10}}, 0},
      {"nothing qualifies", {}, 0},
  };
  const reference_context::Captured none;
  for (const auto& c : cases) {
    // 150 bytes cannot fit in one unit, so the plan has to cut.
    std::string transcript(kLargestFit + 50, 'a');
    for (const auto& [character, offset] : c.breaks) {
      const std::size_t end = kLargestFit - offset;
      // Replaces as many bytes as the character has, so the length stays the same and a three-byte
      // character also ends exactly at the wanted position.
      transcript.replace(end - character.size(), character.size(), character);
    }
    const auto units = plan(prepared_for(transcript), kOther, none, kHundredBytes);
    ASSERT_GE(units.size(), 2u) << c.name;
    EXPECT_EQ(units[0].end, kLargestFit - c.expected_offset) << c.name;
  }
}

TEST(LongTextPlan, CutNeverSplitsASnippetToken) {
  // The token starts at byte 80 and runs across the limit of 100. With no break character around,
  // the cut would fall at 100, inside the token, so it moves back to 80.
  std::string transcript(kLargestFit - 20, 'a');
  const std::size_t token_start = transcript.size();
  transcript += kSnippetToken;
  transcript += std::string(60, 'b');
  const auto units = plan(prepared_for(transcript, {std::string(kSnippetToken)}), kOther, {}, kHundredBytes);
  ASSERT_GE(units.size(), 2u);
  EXPECT_EQ(units[0].end, token_start);
  // The second unit holds the whole token, so its request must list it.
  EXPECT_TRUE(request(prepared_for(transcript, {std::string(kSnippetToken)}), units[1].start, units[1].end)
                  .snippet_tokens.size() == 1);
}

TEST(LongTextPlan, WholeTranscriptThatFitsIsOneUnit) {
  const auto prepared = prepared_for("Short dictation.\nSecond line.");
  const auto units = plan(prepared, kOther, {}, kGenerous);
  // The line feed inside does not matter: boundaries are looked for only when the text has to be
  // cut.
  EXPECT_EQ(cuts(units), (std::vector<Span>{{0, prepared.request.transcript.size()}}));
}

// The unit's prompt is built from the real texts: the rendered system prompt, the rules and the
// list-number line; the request body limit is met exactly or missed by one byte.
TEST(LongTextPlan, PayloadLimitIsMeasuredOnTheRealRequestBody) {
  const auto prepared = prepared_for(std::string(400, 'a') + "\n" + std::string(400, 'b'));
  const std::size_t whole = prepared.request.transcript.size();
  const LongTextUnit unit = candidate(prepared, kOther, {}, kGenerous, 0, whole);
  // The list number is 1 because no earlier answer has introduced a numbered list yet.
  EXPECT_EQ(unit.system, prepared.render().system + std::string(rules_text()) + "\nNEXT_INTRODUCED_LIST_NUMBER=1");
  const std::uint64_t body = json::write(service_body(kOther.text_model, unit)).size();

  LongTextLimits exact = kGenerous;
  // The plan keeps 512 bytes free on top of the body, so body + 512 is the smallest limit that
  // still takes the whole text; one byte less gives two units.
  exact.max_payload_bytes = body + 512;
  EXPECT_EQ(plan(prepared, kOther, {}, exact).size(), 1u);
  exact.max_payload_bytes -= 1;
  const auto split = plan(prepared, kOther, {}, exact);
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[1].end, whole);
}

// Prompt and answer together stay within 28,672 for another model class: the reference context
// is grown byte by byte until the real unit meets the budget exactly.
TEST(LongTextPlan, PromptAndAnswerBudgetIsMetExactly) {
  const auto prepared = prepared_for("A short dictation.");
  const std::size_t whole = prepared.request.transcript.size();
  reference_context::Captured captured;
  // One character is present from the start, so whatever text surrounds the screen content is
  // already in the measured total. From there each further 'o' adds exactly one byte.
  captured.screen_ocr = "o";
  const LongTextUnit base = candidate(prepared, kOther, captured, kGenerous, 0, whole);
  const std::uint64_t total = base.max_tokens + base.system.size() + base.text.size();
  // Guards the unsigned subtraction below, which would wrap to a huge length if the base unit were
  // already over the budget.
  ASSERT_LT(total, kOtherBudget.prompt_and_answer);

  captured.screen_ocr.append(kOtherBudget.prompt_and_answer - total, 'o');
  EXPECT_EQ(code_of([&] { candidate(prepared, kOther, captured, kGenerous, 0, whole); }), "none");
  captured.screen_ocr += 'o';
  EXPECT_EQ(code_of([&] { candidate(prepared, kOther, captured, kGenerous, 0, whole); }),
            "LONG_TEXT_BOUNDARY_TOO_LARGE");
  // The same content that is one byte too large for the other class still fits a known model, so
  // the budget depends on the model.
  EXPECT_EQ(code_of([&] { candidate(prepared, model("qwen3.7-flash"), captured, kGenerous, 0, whole); }), "none");
}

struct EstimateCase {
  std::string_view text;
  // When true, the text is counted in units: a run of letters or digits takes a third of its
  // length, rounded up, and a Chinese character takes 2. When false, its bytes are counted.
  bool count;
  bool translating;
  std::uint64_t expected;
};

// The count is multiplied by 1.1, or by 1.5 when translating, rounded up, and 256 is added. For
// "a-b" that is 3 units, ⌈3.3⌉ = 4. The 100-byte case needs exact arithmetic: in double precision
// 1.1 × 100 comes out slightly above 110 and would round up to 111.
TEST(LongTextPlan, OutputEstimate) {
  const EstimateCase cases[] = {
      {"abcdefghijklmnopqrstuvwxyz0123", true, false, 11 + 256},  // 30 letters: 10 units
      {"中文", true, false, 5 + 256},                             // 4 units
      {"ab cd", true, false, 3 + 256},                            // two runs of 2, space 0
      {"a-b", true, false, 4 + 256},                              // 1 + 1 + 1
      {"é", true, false, 3 + 256},                                // 2 bytes
      {"中文", false, false, 7 + 256},                            // 6 bytes
      {std::string_view(
           "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"),
       false, true, 150 + 256},
      {std::string_view(
           "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"),
       false, false, 110 + 256},
      {"", true, false, 256},
  };
  for (const auto& c : cases) EXPECT_EQ(output_estimate(c.text, c.count, c.translating), c.expected) << c.text;
}

TEST(LongTextPlan, KnownModels) {
  EXPECT_TRUE(known(model("qwen3.7-flash")));
  EXPECT_TRUE(known(model("qwen3.8-flash")));
  EXPECT_FALSE(known(model("Qwen3.7-flash")));
  EXPECT_FALSE(known(model("qwen3.7-flash ")));
  settings::DictationSettings custom = model("custom:0b9f6a52-4a0e-4c55-9d7c-2f1c3a4b5c6d");
  custom.text_providers.push_back(
      {"0b9f6a52-4a0e-4c55-9d7c-2f1c3a4b5c6d", "p", "https://p.example", "qwen3.7-flash", 30, "openAiChat"});
  // The provider's own model name is a known one, but the decision follows the selected
  // text_model, which is the custom entry.
  EXPECT_FALSE(known(custom));
}

TEST(LongTextPlan, MarkerSpans) {
  // The span covers both brackets: 13 bytes of opening, one of content and two of closing, from 1
  // to 17. An opening without a closing gives no span.
  EXPECT_EQ(marker_spans("a[[MU_SNIPPET_x]]b[[MU_SNIPPET_"), (std::vector<Span>{{1, 17}}));
  // A second opening before the closing does not start a new span; the first one reaches to the
  // closing, 13 + 13 + 2 = 28 bytes.
  EXPECT_EQ(marker_spans("[[MU_SNIPPET_[[MU_SNIPPET_]]"), (std::vector<Span>{{0, 28}}));
  EXPECT_TRUE(marker_spans("]] [[MU_SNIPPET_").empty());
}

TEST(LongTextPlan, NeighboursListAfterBeforeBefore) {
  const std::string transcript = std::string(90, 'a') + "\n" + std::string(90, 'b');
  const auto units = plan(prepared_for(transcript), kOther, {}, kHundredBytes);
  // The cut falls after the line feed at byte 91, so the line feed belongs to the first unit and
  // appears, escaped, in the second unit's "before".
  ASSERT_EQ(units.size(), 2u);
  EXPECT_NE(units[0].text.find("\nREAD_ONLY_NEIGHBORS={\"after\":\"" + std::string(90, 'b') + "\",\"before\":\"\"}\n"),
            std::string::npos);
  EXPECT_NE(
      units[1].text.find("\nREAD_ONLY_NEIGHBORS={\"after\":\"\",\"before\":\"" + std::string(90, 'a') + "\\n\"}\n"),
      std::string::npos);
}

TEST(LongTextPlan, NeighboursAreAtMost256Characters) {
  const std::string transcript = std::string(300, 'x') + "中" + std::string(10, 'y');
  const auto prepared = prepared_for(transcript);
  // The wide character takes three bytes in UTF-8, so the unit starts at byte 303 but at character
  // 301.
  const std::size_t start = 300 + 3;
  const LongTextUnit unit = candidate(prepared, kOther, {}, kGenerous, start, transcript.size());
  // The limit counts characters: 255 letters and the wide one make 256 characters, though 258
  // bytes.
  EXPECT_NE(unit.text.find("\"before\":\"" + std::string(255, 'x') + "中\""), std::string::npos);
  const LongTextUnit first = candidate(prepared, kOther, {}, kGenerous, 0, 40);
  EXPECT_NE(first.text.find("\"after\":\"" + std::string(256, 'x') + "\""), std::string::npos);
}

TEST(LongTextPlan, CapacityCodes) {
  EXPECT_EQ(code_of([] { check_limits({61'440, 255, 90}); }), "LONG_TEXT_INVALID_CAPACITY");
  EXPECT_EQ(code_of([] { check_limits({61'440, 256, 14}); }), "LONG_TEXT_INVALID_CAPACITY");
  EXPECT_EQ(code_of([] { check_limits({61'440, 256, 15}); }), "none");
  EXPECT_EQ(code_of([] { provider_limits(14); }), "LONG_TEXT_INVALID_CAPACITY");
  // Time limits above 90 are lowered to 90, and smaller ones are kept down to the minimum of 15.
  EXPECT_EQ(provider_limits(120), (LongTextLimits{61'440, 8'192, 90}));
  EXPECT_EQ(provider_limits(15), (LongTextLimits{61'440, 8'192, 15}));

  EXPECT_EQ(code_of([] { plan(prepared_for(" \n\u3000 "), kOther, {}, kGenerous); }), "LONG_TEXT_CAPACITY_EXCEEDED");
  EXPECT_EQ(code_of([] { plan(prepared_for(std::string(1'048'577, 'a')), kOther, {}, kGenerous); }),
            "LONG_TEXT_CAPACITY_EXCEEDED");
  // A time limit that leaves no answer budget: nothing fits from the start.
  EXPECT_EQ(code_of([] {
              // check_limits would reject this time limit with LONG_TEXT_INVALID_CAPACITY; the
              // plan does not report that code but fails at the first unit.
              plan(prepared_for("abc"), kOther, {}, {61'440, 8'192, 10});
            }),
            "LONG_TEXT_BOUNDARY_TOO_LARGE");
}

TEST(LongTextPlan, AtMost512CutUnitsAndAFinalOne) {
  // Each cut unit is 10 bytes ending in a line feed: an output limit of 256 + 11 fits 10 bytes.
  const LongTextLimits ten{61'440, 256 + 11, 90};
  std::string line(9, 'a');
  line += '\n';
  std::string fits;
  for (int i = 0; i < 512; ++i) fits += line;
  fits += "tail";
  // 512 cuts leave the four bytes of "tail", which form the final unit without a cut.
  EXPECT_EQ(plan(prepared_for(fits), kOther, {}, ten).size(), 513u);
  // The tail is now 14 bytes and no longer fits in ten, so a 513th cut would be needed.
  EXPECT_EQ(code_of([&] { plan(prepared_for(fits + std::string(10, 'b')), kOther, {}, ten); }),
            "LONG_TEXT_CAPACITY_EXCEEDED");
}

}  // namespace
}  // namespace quorvel::long_text
