/*
 * Compares two ways of reading JSON into a record: the plain reader, which may decline a text, and
 * the strict reader, which decides on what was declined. The Record specialisations describe Whole
 * and Part once, and both readers and the writer work from them. The helpers strict and plain turn
 * refusal into an empty optional, so results can be compared directly. The case table states which
 * texts the plain reader takes, and the last test feeds it the writer's own output.
 */
#include "base/json_plain_reader.hpp"

#include <gtest/gtest.h>

namespace quorvel::json {
namespace {

enum class Tone { Warm, Cold };

struct Part {
  std::string name;
  std::optional<Tone> tone;
  friend bool operator==(const Part&, const Part&) = default;
};

// The members cover one kind of value each, including both 64-bit integer types, so that every
// range limit in the table has a member to hit. The defaulted comparison lets a whole record be
// checked at once; a new member takes part in it without further work.
struct Whole {
  std::string id;
  std::int64_t signed_number = 0;
  std::uint64_t unsigned_number = 0;
  std::int32_t small = 0;
  bool flag = false;
  // A value other than the empty string shows whether an absent key left the member alone.
  std::string defaulted = "kept";
  std::optional<std::string> note;
  std::optional<Part> part;
  std::vector<Part> parts;
  Tone tone = Tone::Warm;
  std::optional<double> ratio;
  std::string written_only;
  friend bool operator==(const Whole&, const Whole&) = default;
};

}  // namespace

// The names stand in the order of the enumerators: index 0 is Warm, index 1 is Cold.
template <>
struct EnumNames<Tone> {
  static constexpr std::array<std::string_view, 2> names{"warm", "cold"};
};
template <>
struct Record<Part> {
  static constexpr auto fields = std::make_tuple(field("name", &Part::name), field("tone", &Part::tone));
};
// The specialisations need namespace scope in quorvel::json, which is why the unnamed namespace is
// closed before them and opened again after. They must also come before the first use of the
// readers on these types.
template <>
struct Record<Whole> {
  static constexpr auto fields = std::make_tuple(
      field("id", &Whole::id), field("signed", &Whole::signed_number), field("unsigned", &Whole::unsigned_number),
      field("small", &Whole::small), field("flag", &Whole::flag), field("defaulted", &Whole::defaulted, kDefaulted),
      field("note", &Whole::note), field("part", &Whole::part, kOmitWhenAbsent),
      field("parts", &Whole::parts, kDefaulted | kOmitWhenEmpty), field("tone", &Whole::tone),
      field("ratio", &Whole::ratio), field("writtenOnly", &Whole::written_only, kWriteOnly));
};

namespace {

// Holds the members that have to be present. The others are defaulted, optional or write-only, so
// this text alone already makes a complete Whole.
constexpr std::string_view kBase = R"("id":"x","signed":-5,"unsigned":5,"small":1,"flag":true,"tone":"cold")";

// Puts extra members behind the base ones. The comma is added only when there is something to
// follow it, since a trailing comma would make the text invalid JSON.
std::string object(std::string_view extra = "") {
  std::string text = "{" + std::string(kBase);
  if (!extra.empty()) text += "," + std::string(extra);
  return text + "}";
}

std::optional<Whole> strict(std::string_view text) {
  try {
    return decode<Whole>(parse(text));
  } catch (const Failure&) { return std::nullopt; }
}

// The plain reader fills an existing object, so it starts from read_start and members without a
// key keep that value. On refusal the object is dropped and its contents are not looked at.
std::optional<Whole> plain(std::string_view text) {
  Whole whole = read_start<Whole>();
  if (!read_plain(text, whole)) return std::nullopt;
  return whole;
}

struct PlainCase {
  std::string text;
  bool read;  // whether the plain reader takes it (otherwise the strict reader decides)
};

// Number rows sit on the edges of the types: 18446744073709551615 fits the unsigned member and one
// more does not; 2147483648 is one past the largest 32-bit signed value. A false in the second
// column does not by itself mean bad JSON, as the middle group shows.
const PlainCase kCases[] = {
    {object(), true},
    {" \r\n\t" + object() + "\n ", true},
    {object(R"("note":null,"part":null,"parts":[],"defaulted":"given")"), true},
    {object(R"("part":{"tone":null,"name":"p"},"parts":[{"name":"a","tone":"warm"},{"name":"b","tone":null}])"), true},
    {object(R"("note":"caf\u00e9 \ud83d\ude00 \"q\" \\ \/ \b\f\n\r\t 你好")"), true},
    {object(R"("note":"\u0000")"), true},  // an escaped NUL is a character like any other
    {R"({"id":"x","signed":-9223372036854775808,"unsigned":18446744073709551615,"small":-2147483648,"flag":false,"tone":"warm"})",
     true},
    {R"({"tone":"cold","flag":true,"small":1,"unsigned":5,"signed":-5,"id":"x"})", true},  // any key order
    // left to the strict reader, which takes some of them and refuses the others
    {object(R"("unknown":{"a":[1,2]})"), false},
    {object(R"("writtenOnly":"w")"), false},
    {object(R"("ratio":0.5)"), false},
    {object(R"("note":"a","note":"b")"), false},
    {object(R"("part":["p","warm"])"), false},
    {R"({"id":"x","signed":-5,"unsigned":5,"small":1,"flag":true,"tone":{"cold":null}})", false},
    {"\xEF\xBB\xBF" + object(), false},
    // refused by both
    {R"({"id":"x","signed":-5,"unsigned":5,"small":1,"flag":true})", false},  // a required member missing
    {R"({"id":"x","signed":-5,"unsigned":-0,"small":1,"flag":true,"tone":"cold"})", false},  // -0 is signed
    {R"({"id":"x","signed":-5,"unsigned":18446744073709551616,"small":1,"flag":true,"tone":"cold"})", false},
    {R"({"id":"x","signed":9223372036854775808,"unsigned":5,"small":1,"flag":true,"tone":"cold"})", false},
    {R"({"id":"x","signed":-5,"unsigned":5,"small":2147483648,"flag":true,"tone":"cold"})", false},
    {R"({"id":"x","signed":1.0,"unsigned":5,"small":1,"flag":true,"tone":"cold"})", false},
    {R"({"id":"x","signed":1e2,"unsigned":5,"small":1,"flag":true,"tone":"cold"})", false},
    {R"({"id":"x","signed":01,"unsigned":5,"small":1,"flag":true,"tone":"cold"})", false},
    {R"({"id":"x","signed":-5,"unsigned":5,"small":1,"flag":null,"tone":"cold"})", false},
    {R"({"id":"x","signed":-5,"unsigned":5,"small":1,"flag":true,"tone":"hot"})", false},
    {R"({"id":null,"signed":-5,"unsigned":5,"small":1,"flag":true,"tone":"cold"})", false},
    {object(R"("defaulted":null)"), false},
    {object(R"("note":"\ud83d")"), false},   // a lone high surrogate
    {object(R"("note":"\ude00x")"), false},  // a lone low surrogate
    {object(R"("note":"\x")"), false},
    {object("\"note\":\"tab\there\""), false},     // a raw control character
    {object("\"note\":\"\xC3\""), false},          // a cut character
    {object("\"note\":\"\xC0\xAF\""), false},      // an overlong form
    {object("\"note\":\"\xED\xA0\x80\""), false},  // an encoded surrogate
    {object() + "x", false},
    {object() + object(), false},
    {std::string(object()).append(1, '\0'), false},
    {object(R"("note":"a",)"), false},
    {R"({"id":"x" "signed":-5})", false},
    {object(R"("note":nul)"), false},
    {object(R"("note":"a"x)"), false},
    {R"(["x",-5,5,1,true])", false},
    {"", false},
    {object().substr(0, 20), false},
};

// Whatever the plain reader reads, the strict reader reads the same way; whatever the strict reader
// refuses, the plain reader refuses too.
TEST(JsonPlainReader, AgreesWithTheStrictReader) {
  for (const auto& c : kCases) {
    const auto fast = plain(c.text);
    EXPECT_EQ(fast.has_value(), c.read) << c.text;
    // An empty result from the strict reader differs from any value, so this also fails when the
    // plain reader takes a text that the strict one refuses.
    if (fast) EXPECT_EQ(fast, strict(c.text)) << c.text;
  }
}

TEST(JsonPlainReader, ReadsWhatTheWriterWrites) {
  Whole whole;
  whole.id = "id \"quoted\" 你好 \x01";
  whole.signed_number = -42;
  whole.unsigned_number = 42;
  whole.note = "line\nbreak";
  whole.part = Part{"p", Tone::Cold};
  whole.parts = {Part{"a", std::nullopt}, Part{"b", Tone::Warm}};
  whole.tone = Tone::Cold;
  std::string text = to_text(whole);
  // A written-only member is skipped by the strict reader and left to it by the plain one.
  EXPECT_FALSE(plain(text));
  const std::string_view written_only = R"(,"writtenOnly":"")";
  // The member is declared last, so its text begins with the comma before it and cutting it out
  // leaves a valid object. Were it missing, find would give npos and erase would throw.
  text.erase(text.find(written_only), written_only.size());
  EXPECT_EQ(plain(text), whole) << text;
  EXPECT_EQ(strict(text), whole) << text;
}

}  // namespace
}  // namespace quorvel::json
