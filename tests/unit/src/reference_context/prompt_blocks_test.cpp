/*
 * Checks how captured text becomes the reference block of a prompt. A Captured takes raw texts;
 * prepare trims and shortens them by character counts and clears what is not allowed, reference
 * writes the escaped pieces within a byte limit, and append works out that limit from the prompt
 * and adds the block, with lexical candidates in front when sources are set and room remains. The
 * helpers below rebuild the expected text by hand, so the tests compare whole strings. Character
 * budgets apply before escaping and byte budgets after it, so the two must not be mixed.
 */
#include <gtest/gtest.h>

#include "src/reference_context/context_lexical.hpp"
#include "src/reference_context/reference_context.hpp"

namespace quorvel::reference_context {
namespace {

// The markers are spelled out here instead of being taken from the tested headers, so a change to
// their wording or attributes fails these tests.
constexpr std::string_view kOpen = "<REFERENCE_CONTEXT trust=\"UNTRUSTED\">";
constexpr std::string_view kClose = "</REFERENCE_CONTEXT>";
constexpr std::string_view kCandidatesOpen = "<CONTEXT_LEXICAL_CANDIDATES authority=\"SUPPORTING_LEXICAL_ONLY\">";
constexpr std::string_view kCandidatesClose = "</CONTEXT_LEXICAL_CANDIDATES>";

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The caller passes text that is already escaped. The wrapper costs twice the tag length plus 8
// bytes: 30 for APPLICATION, 36 for FOCUSED_BEFORE.
std::string piece(std::string_view tag, std::string_view escaped) {
  return "<" + std::string(tag) + ">\n" + std::string(escaped) + "\n</" + std::string(tag) + ">\n";
}

// The body's pieces each end in a line feed, so the closing marker starts its own line. An empty
// body would give one line feed between the markers, while kPlaceholder has two.
std::string block(std::string_view body) { return std::string(kOpen) + "\n" + std::string(body) + std::string(kClose); }

ContextSources all_sources() { return ContextSources{true, true, true, true}; }

TEST(ReferenceBlocks, EscapingAndPlaceholder) {
  EXPECT_EQ(xml("<b>&\"'"), "&lt;b&gt;&amp;&quot;&apos;");
  // An ampersand is escaped even where it already begins an entity, so unescaping gives back
  // exactly the captured text.
  EXPECT_EQ(xml("&amp;"), "&amp;amp;");
  EXPECT_EQ(kPlaceholder, std::string(kOpen) + "\n\n" + std::string(kClose));
  EXPECT_EQ(kPlaceholder.size(), 59u);
}

TEST(ReferenceBlocks, BodyPiecesInFixedOrder) {
  // The fields are filled in a different order from the expected one, to show that the output
  // order does not follow the assignments.
  Captured c;
  c.screen_ocr = "ocr";
  c.application = "app";
  c.selected_text = "<b>&\"'";
  c.after = "after";
  c.before = "a<b";
  EXPECT_EQ(c.reference(65'536), piece("FOCUSED_BEFORE", "a&lt;b") + piece("FOCUSED_AFTER", "after") +
                                     piece("SELECTED_TEXT", "&lt;b&gt;&amp;&quot;&apos;") +
                                     piece("APPLICATION", "app") + piece("SCREEN_OCR", "ocr"));
  // Empty fields leave no piece behind, not even an empty wrapper.
  Captured only_before;
  only_before.before = "a<b";
  EXPECT_EQ(only_before.reference(65'536), "<FOCUSED_BEFORE>\na&lt;b\n</FOCUSED_BEFORE>\n");
}

struct CutCase {
  std::string_view name;
  std::string application;
  std::size_t room;  // bytes beyond the whole BEFORE piece and the APPLICATION wrapper
  std::string kept;  // escaped prefix of the application text; empty: no APPLICATION piece
};

// The limit counts escaped bytes: with room 7, "&&&" keeps one "&amp;" of 5 bytes, because a
// second would need 10. If not even one character fits, the whole piece is left out.
TEST(ReferenceBlocks, BodyCutsTheFirstFieldThatDoesNotFitAndStops) {
  const CutCase cases[] = {
      {"prefix of three", "abcdef", 3, "abc"},
      {"one character short of whole", "abcdef", 5, "abcde"},
      {"an ampersand counts five bytes", "&&&", 7, "&amp;"},
      {"an ampersand that does not fit", "&x", 4, ""},
      {"characters are never split", "中中", 4, "中"},
      {"nothing fits", "abc", 0, ""},
  };
  for (const auto& c : cases) {
    Captured captured;
    captured.before = "b";
    captured.application = c.application;
    // The OCR piece takes 29 bytes. In the two cases that keep nothing, 34 and 30 bytes remain
    // after the first piece, so it would fit; its absence shows that writing stops at the first
    // field that does not fit.
    captured.screen_ocr = "o";  // short, but after the cut field: never written
    const std::string first = piece("FOCUSED_BEFORE", "b");
    const std::size_t wrapper = piece("APPLICATION", "").size();
    const std::string expected = first + (c.kept.empty() ? "" : piece("APPLICATION", c.kept));
    EXPECT_EQ(captured.reference(first.size() + wrapper + c.room), expected) << c.name;
  }
  // Every piece fits whole exactly at its length.
  Captured whole;
  whole.before = "b";
  whole.screen_ocr = "o";
  const std::string body = piece("FOCUSED_BEFORE", "b") + piece("SCREEN_OCR", "o");
  EXPECT_EQ(whole.reference(body.size()), body);
  // One byte less leaves room for the SCREEN_OCR wrapper but not for its single character, so the
  // piece disappears.
  EXPECT_EQ(whole.reference(body.size() - 1), piece("FOCUSED_BEFORE", "b"));
}

struct PrepareCase {
  std::string_view name;
  std::size_t before, after, selected, application, ocr;  // characters captured
  std::size_t kept_before, kept_after, kept_selected, kept_application, kept_ocr;
};

// The caret texts share 4,000 characters, and a short side gives its rest to the other: 100 before
// leaves 3,900 after. Selection, application and OCR then grow in that order, while later texts
// keep up to 2,000 each. With a long selection, 12,000 + 2,000 + 2,000 uses 16,000.
TEST(ReferenceBlocks, PrepareSharesTheCharacterBudget) {
  const PrepareCase cases[] = {
      {"worked example", 100, 5'000, 0, 20'000, 10'000, 100, 3'900, 0, 9'959, 2'000},
      {"before alone", 5'000, 0, 0, 0, 0, 4'000, 0, 0, 0, 0},
      {"after alone", 0, 5'000, 0, 0, 0, 0, 4'000, 0, 0, 0},
      {"both sides long: 2,000 each", 3'000, 3'000, 0, 0, 0, 2'000, 2'000, 0, 0, 0},
      {"small texts are kept whole", 10, 10, 10, 10, 10, 10, 10, 10, 10, 10},
      {"selection grows to 12,000 before the application", 0, 0, 20'000, 20'000, 20'000, 0, 0, 12'000, 2'000, 2'000},
      {"application grows before OCR", 0, 0, 0, 20'000, 20'000, 0, 0, 0, 14'000, 2'000},
      {"OCR grows to 8,000", 0, 0, 0, 0, 20'000, 0, 0, 0, 0, 8'000},
      {"everything long: the selection takes the rest", 9'000, 9'000, 20'000, 20'000, 20'000, 2'000, 2'000, 7'959,
       2'000, 2'000},
  };
  for (const auto& c : cases) {
    // Multi-byte characters with a marker at each end show which end of each text is kept.
    const auto text = [](std::size_t n) { return n == 0 ? std::string() : "A" + repeat("中", n - 1); };
    Captured captured;
    captured.before = text(c.before);
    captured.after = text(c.after);
    captured.selected_text = text(c.selected);
    captured.application = text(c.application);
    captured.screen_ocr = text(c.ocr);
    captured.prepare(true, true);
    // The text before the caret loses its beginning, so the part next to the caret survives.
    // Cutting 5,000 characters to 4,000 therefore removes the leading A.
    const auto tail = [](std::size_t total, std::size_t kept) {
      return kept == total ? (total == 0 ? std::string() : "A" + repeat("中", total - 1)) : repeat("中", kept);
    };
    // The other texts lose their end, so the leading A stays whenever anything is kept.
    const auto head = [](std::size_t kept) { return kept == 0 ? std::string() : "A" + repeat("中", kept - 1); };
    EXPECT_EQ(captured.before, tail(c.before, c.kept_before)) << c.name;
    EXPECT_EQ(captured.after, head(c.kept_after)) << c.name;
    EXPECT_EQ(captured.selected_text, head(c.kept_selected)) << c.name;
    EXPECT_EQ(captured.application, head(c.kept_application)) << c.name;
    EXPECT_EQ(captured.screen_ocr, head(c.kept_ocr)) << c.name;
  }
}

// Sources left unset restrict nothing, whereas sources with every flag false clear everything. The
// copies are taken after the first prepare, so they also show that it can run again on prepared
// text.
TEST(ReferenceBlocks, PrepareTrimsTheCaretTextsAndClearsWhatWasNotAllowed) {
  Captured c;
  c.before = "  \n before ";
  c.after = "\tafter\u3000";
  c.application = " app ";
  c.selected_text = " sel ";
  c.screen_ocr = "ocr";
  c.image_jpeg = "jpeg";
  c.prepare(true, true);
  EXPECT_EQ(c.before, "before");
  EXPECT_EQ(c.after, "after");
  EXPECT_EQ(c.application, " app ");  // only the caret texts are trimmed
  EXPECT_EQ(c.selected_text, " sel ");
  EXPECT_EQ(c.image_jpeg, "jpeg");

  Captured without = c;
  without.prepare(false, false);
  EXPECT_EQ(without.selected_text, "");
  EXPECT_FALSE(without.image_jpeg);

  Captured limited = c;
  limited.sources = ContextSources{false, false, false, false};
  limited.prepare(true, true);
  EXPECT_FALSE(limited.holds_context());

  // Only the OCR source is on here. The image goes although both arguments of prepare are true, so
  // the arguments cannot override the sources.
  Captured ocr_only = c;
  ocr_only.sources = ContextSources{false, false, true, false};
  ocr_only.prepare(true, true);
  EXPECT_EQ(ocr_only.reference(65'536), piece("SCREEN_OCR", "ocr"));
  EXPECT_FALSE(ocr_only.image_jpeg);
}

// An image one byte over the limit is dropped whole, since a shortened JPEG would be damaged.
TEST(ReferenceBlocks, PrepareKeepsAnImageUpToItsLimit) {
  Captured at_limit;
  at_limit.image_jpeg = std::string(kPromptBudget.image_bytes, 'A');
  Captured over = at_limit;
  over.image_jpeg->push_back('A');
  at_limit.prepare(true, true);
  over.prepare(true, true);
  EXPECT_TRUE(at_limit.image_jpeg);
  EXPECT_FALSE(over.image_jpeg);
}

TEST(ReferenceBlocks, AppendWithoutCandidates) {
  Captured c;
  c.before = "x";
  EXPECT_EQ(c.append("prompt", 0), "prompt\n\n" + block(piece("FOCUSED_BEFORE", "x")));
}

// When no piece fits, append adds no empty block. The last check passes a prompt two bytes beyond
// the budget, where an unguarded unsigned subtraction would wrap round to a huge limit.
TEST(ReferenceBlocks, AppendReturnsThePromptUnchangedAtItsLimit) {
  Captured c;
  c.before = "x";
  const std::size_t piece_bytes = piece("FOCUSED_BEFORE", "x").size();
  const std::size_t extra = 1'000;
  // The largest prompt that still leaves room for the piece, and one byte more.
  const std::string fits(kPromptBudget.prompt_bytes - kPromptBudget.reserve_bytes - extra - piece_bytes, 'p');
  EXPECT_NE(c.append(fits, extra), fits);
  const std::string one_more = fits + "p";
  EXPECT_EQ(c.append(one_more, extra), one_more);
  // At 65,376 bytes of prompt and extra nothing is left at all.
  const std::string full(kPromptBudget.prompt_bytes - kPromptBudget.reserve_bytes - extra, 'p');
  EXPECT_EQ(c.append(full, extra), full);
  EXPECT_EQ(c.append(full + "pp", extra), full + "pp");
}

// An image alone does not count as text for the block, even with every source on.
TEST(ReferenceBlocks, AppendWithNothingCapturedKeepsThePrompt) {
  Captured c;
  c.image_jpeg = "jpeg";
  c.sources = all_sources();
  EXPECT_EQ(c.append("prompt", 10), "prompt");
}

TEST(ReferenceBlocks, CandidatesReplaceTheFullBodyByTheReducedOne) {
  Captured c;
  c.sources = all_sources();
  // Escaping adds 10 bytes to the label line, so the full piece takes 60,056 bytes. That fits the
  // limit of 65,270, but not the 57,078 left once 8,192 are set aside for candidates.
  c.application = "Project: A<B>&C\n" + std::string(60'000, 'a');
  const std::string prompt = "prompt";
  const std::size_t extra = 100;
  const std::size_t limit = kPromptBudget.prompt_bytes - (prompt.size() + extra + kPromptBudget.reserve_bytes);
  const std::string reduced = c.reference(limit - kPromptBudget.candidates_bytes);
  ASSERT_LT(reduced.size(), c.reference(limit).size());

  const std::string lexical = std::string(kCandidatesOpen) + "\n" +
                              R"({"term":"A\u003cB\u003e\u0026C","kind":"project"})" + "\n" +
                              std::string(kCandidatesClose) + "\n\n";
  const std::string out = c.append(prompt, extra);
  EXPECT_EQ(out, prompt + "\n\n" + lexical + block(reduced));
  EXPECT_LE(out.size() + extra, kPromptBudget.prompt_bytes);
}

TEST(ReferenceBlocks, CandidateLinesAreJoinedByLineFeeds) {
  Captured c;
  c.sources = all_sources();
  // The transcript puts kestrel-core ahead of Alice2, although its line comes second. The quoted
  // phrase has the same identity as the vocabulary term once case and spacing are evened out, so
  // it gives no line.
  c.lexical_inputs("kestrel core", {"Vocab Term"});
  c.application = "Owner: Alice2\nRepository: kestrel-core\n\"vocab  term\"";
  const std::string out = c.append("p", 0);
  const std::string lines =
      std::string(R"({"term":"kestrel-core","kind":"repository"})") + "\n" + R"({"term":"Alice2","kind":"unknown"})";
  EXPECT_EQ(out, "p\n\n" + std::string(kCandidatesOpen) + "\n" + lines + "\n" + std::string(kCandidatesClose) + "\n\n" +
                     block(c.reference(65'536)));
}

TEST(ReferenceBlocks, NoCandidatesWithoutSourcesOrWithoutRoomForThem) {
  Captured c;
  c.application = "Project: Kestrel";
  const std::string plain = c.append("p", 0);
  EXPECT_EQ(plain, "p\n\n" + block(piece("APPLICATION", "Project: Kestrel")));

  // With sources but a budget of at most 8,192 bytes the reduced body is empty: the full body stays.
  c.sources = all_sources();
  const std::size_t limit = kPromptBudget.candidates_bytes;
  const std::string prompt(kPromptBudget.prompt_bytes - kPromptBudget.reserve_bytes - limit, 'p');
  EXPECT_EQ(c.append(prompt, 0), prompt + "\n\n" + block(piece("APPLICATION", "Project: Kestrel")));
  // The same capture with a short prompt does give candidates, so above it was the lack of room
  // that held them back.
  EXPECT_NE(c.append("p", 0).find(kCandidatesOpen), std::string::npos);
}

TEST(ReferenceBlocks, PlaceholderIsReplacedWhereverItStands) {
  Captured c;
  c.before = "x";
  const std::string reference = block(piece("FOCUSED_BEFORE", "x"));
  // A placeholder is replaced in place, without the blank line that append puts before a block
  // added at the end.
  EXPECT_EQ(c.append(kPlaceholder, 0), reference);
  const std::string twice = "head\n" + std::string(kPlaceholder) + "\nmiddle\n" + std::string(kPlaceholder) + "\ntail";
  EXPECT_EQ(c.append(twice, 0), "head\n" + reference + "\nmiddle\n" + reference + "\ntail");
}

}  // namespace
}  // namespace quorvel::reference_context
