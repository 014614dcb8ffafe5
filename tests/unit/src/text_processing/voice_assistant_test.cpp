/*
 * Checks the two ends of a voice assistant exchange: building the prompt envelope from an
 * instruction and a selection, and reading the model's reply back into a kind and a text. The
 * limit checks are table-driven: a case names the error code it expects, or "none" when the input
 * must be accepted, and code_of turns the call's outcome into that code. Several cases break two
 * rules at once, so the order of the checks is pinned as well as the checks themselves. Boundary
 * inputs are built from kAssistantLimits or sit one character either side of a limit.
 */
#include "src/text_processing/voice_assistant.hpp"

#include <gtest/gtest.h>

#include "src/reference_context/reference_context.hpp"
#include "tests/support/failure_of.hpp"

namespace quorvel::text_processing {
namespace {

using testing::code_of;

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(VoiceAssistant, EnvelopeIsElevenLinesEndingInTheEmptyReferenceBlock) {
  // The quotes, ampersand and less-than sign must arrive as entities, so user text cannot form a
  // tag of its own. The last line carries no line feed.
  const std::string expected = std::string("<VOICE_INSTRUCTION>\n") + "fix &quot;it&quot; &amp; go\n" +
                               "</VOICE_INSTRUCTION>\n" + "\n" + "<EDIT_TARGET present=\"true\">\n" + "a&lt;b\n" +
                               "</EDIT_TARGET>\n" + "\n" + "<REFERENCE_CONTEXT trust=\"UNTRUSTED\">\n" + "\n" +
                               "</REFERENCE_CONTEXT>";
  EXPECT_EQ(envelope("fix \"it\" & go", "a<b"), expected);
  EXPECT_TRUE(envelope("x", "a").ends_with(reference_context::kPlaceholder));
  // A selection of white space only is marked as absent, yet its characters are still copied
  // between the tags unchanged.
  EXPECT_NE(envelope("x", " \n\t").find("<EDIT_TARGET present=\"false\">\n \n\t\n</EDIT_TARGET>"), std::string::npos);
}

TEST(VoiceAssistant, SystemPromptIsFifteenLinesEndingWithALineFeed) {
  const std::string_view prompt = system_prompt();
  EXPECT_TRUE(prompt.starts_with("VOICE ASSISTANT \u2014 version 1\n\nPerform one text-only task"));
  EXPECT_TRUE(prompt.ends_with("Do not output Murmelin internal transport markers.\n"));
  // Fourteen line feeds give fifteen lines because the empty piece after the final line feed is
  // counted too.
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 14);
  EXPECT_NE(prompt.find(R"({"kind":"EDIT"|"ANSWER"|"GENERATE","text":"nonempty final text"})"), std::string_view::npos);
}

// The inputs are owning strings because repeat returns temporaries, which a view would outlive,
// and because some hold a NUL. The views only refer to literals.
struct InputCase {
  std::string_view name;
  std::string instruction;
  std::string selected;
  std::string_view code;
};

TEST(VoiceAssistant, InputChecksInOrder) {
  // The repeated ideograph takes three bytes in UTF-8, so 8,000 of them passing at 24,000 bytes
  // shows that the limit counts characters. The explicit length 3 keeps the text after the NUL,
  // where a plain literal would stop. In the escape case both inputs are within their own limits,
  // but 20,000 ampersands grow to 100,000 bytes as "&amp;".
  const InputCase cases[] = {
      {"blank instruction", " \u3000\n", "", "AI_INSTRUCTION_REQUIRED"},
      {"blank before too long", " ", repeat("x", 12'001), "AI_INSTRUCTION_REQUIRED"},
      {"8,000 characters", repeat("中", 8'000), "", "none"},
      {"8,001 characters", repeat("中", 8'001), "", "AI_TEXT_TOO_LONG"},
      {"12,000 selected characters", "x", repeat("中", 12'000), "none"},
      {"12,001 selected characters", "x", repeat("中", 12'001), "AI_TEXT_TOO_LONG"},
      {"too long before NUL", repeat("x", 8'001) + '\0', "", "AI_TEXT_TOO_LONG"},
      {"NUL in the instruction", std::string("a\0b", 3), "", "AI_INPUT_INVALID"},
      {"NUL in the selection", "a", std::string("a\0b", 3), "AI_INPUT_INVALID"},
      {"escapes make the envelope too large", repeat("&", 8'000), repeat("&", 12'000), "AI_TEXT_TOO_LONG"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of([&] { envelope(c.instruction, c.selected); }), c.code) << c.name;
  // The envelope limit itself, with its exact overhead computed from an empty one.
  const std::size_t overhead = envelope("x", "x").size() - 2;
  const std::size_t limit = kAssistantLimits.envelope_bytes;
  // Each ampersand becomes five bytes and each x stays one, so the escaped text fills the
  // remaining room exactly. With 23 bytes left, for example, it would be four ampersands (20
  // bytes) and three x.
  const std::string at_limit = repeat("&", (limit - overhead) / 5) + repeat("x", (limit - overhead) % 5);
  // Spread over instruction and selection so that neither passes its own character limit.
  std::string half = at_limit.substr(0, at_limit.size() / 2), rest = at_limit.substr(at_limit.size() / 2);
  // The text is all ASCII, so size() equals the character count. Past this limit the calls below
  // would fail on the instruction's length instead of the envelope's size.
  ASSERT_LE(half.size(), kAssistantLimits.instruction_chars);
  EXPECT_EQ(code_of([&] { envelope(half, rest); }), "none");
  EXPECT_EQ(envelope(half, rest).size(), limit);
  EXPECT_EQ(code_of([&] { envelope(half + "x", rest); }), "AI_TEXT_TOO_LONG");
}

struct ReplyCase {
  std::string_view name;
  std::string reply;
  std::string selected;
  std::string_view code;
};

TEST(VoiceAssistant, ReplyIsReadStrictly) {
  // The repeated-member case supplies a selection so that its EDIT cannot fail for want of a
  // target. In the NUL case the raw string holds a JSON escape, so the NUL appears only once the
  // text is decoded. A selection of white space counts as missing for an edit, and the last case
  // breaks both rules to show that the reply's own validity is judged first.
  const ReplyCase cases[] = {
      {"object", R"({"kind":"ANSWER","text":"t"})", "", "none"},
      {"members in the other order", R"({"text":"t","kind":"GENERATE"})", "", "none"},
      {"pair", R"(["ANSWER","t"])", "", "none"},
      {"white space after the value", "{\"kind\":\"ANSWER\",\"text\":\"t\"}\n ", "", "none"},
      {"a third member", R"({"kind":"ANSWER","text":"t","reason":"r"})", "", "AI_RESPONSE_INVALID"},
      {"a repeated member", R"({"kind":"ANSWER","kind":"EDIT","text":"t"})", "sel", "AI_RESPONSE_INVALID"},
      {"a missing member", R"({"kind":"ANSWER"})", "", "AI_RESPONSE_INVALID"},
      {"a lower-case kind", R"({"kind":"answer","text":"t"})", "", "AI_RESPONSE_INVALID"},
      {"an unknown kind", R"({"kind":"ROUTE","text":"t"})", "", "AI_RESPONSE_INVALID"},
      {"text not a text", R"({"kind":"ANSWER","text":1})", "", "AI_RESPONSE_INVALID"},
      {"a pair of three", R"(["ANSWER","t","x"])", "", "AI_RESPONSE_INVALID"},
      {"a pair in the other order", R"(["t","ANSWER"])", "", "AI_RESPONSE_INVALID"},
      {"a second value", R"({"kind":"ANSWER","text":"t"}{})", "", "AI_RESPONSE_INVALID"},
      {"a code fence", "```json\n{\"kind\":\"ANSWER\",\"text\":\"t\"}\n```", "", "AI_RESPONSE_INVALID"},
      {"not JSON", "plain words", "", "AI_RESPONSE_INVALID"},
      {"a bare text", R"("t")", "", "AI_RESPONSE_INVALID"},
      {"blank text", R"({"kind":"ANSWER","text":" \n"})", "", "AI_RESPONSE_INVALID"},
      {"NUL in the text", R"({"kind":"ANSWER","text":"a\u0000b"})", "", "AI_RESPONSE_INVALID"},
      {"a transport marker", R"({"kind":"ANSWER","text":"a [[MURMELIN_X]]"})", "", "AI_RESPONSE_INVALID"},
      {"16,000 characters", R"({"kind":"ANSWER","text":")" + repeat("中", 16'000) + "\"}", "", "none"},
      {"16,001 characters", R"({"kind":"ANSWER","text":")" + repeat("中", 16'001) + "\"}", "", "AI_RESPONSE_INVALID"},
      {"an edit without a selection", R"({"kind":"EDIT","text":"t"})", " \n", "AI_EDIT_TARGET_MISSING"},
      {"an edit of a selection", R"({"kind":"EDIT","text":"t"})", "sel", "none"},
      {"an invalid reply before the missing target", R"({"kind":"EDIT","text":""})", "", "AI_RESPONSE_INVALID"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of([&] { parse(c.reply, c.selected); }), c.code) << c.name;

  // The reply's size limit counts bytes of the whole reply, white space included.
  const std::string body = R"({"kind":"ANSWER","text":"t"})";
  // Trailing white space is accepted after the value, so padding with spaces changes nothing but
  // the size, and one more space can be refused only for its length.
  const std::string at_limit = body + std::string(kAssistantLimits.reply_bytes - body.size(), ' ');
  EXPECT_EQ(code_of([&] { parse(at_limit, ""); }), "none");
  EXPECT_EQ(code_of([&] { parse(at_limit + " ", ""); }), "AI_RESPONSE_INVALID");
}

TEST(VoiceAssistant, ReplyTextIsKeptAsItCame) {
  // The outer spaces and the decoded line feed must survive: the blank check rejects text without
  // trimming what it accepts.
  EXPECT_EQ(parse(R"({"kind":"GENERATE","text":"  two\nlines "})", ""),
            (TextResult{ResultKind::Generate, "  two\nlines "}));
  // The pair form yields the same result type as the object form, and the nonblank selection is
  // what allows EDIT here.
  EXPECT_EQ(parse(R"(["EDIT","new"])", "old"), (TextResult{ResultKind::Edit, "new"}));
}

}  // namespace
}  // namespace quorvel::text_processing
