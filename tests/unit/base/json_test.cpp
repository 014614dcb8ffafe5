/*
 * Exercises the JSON layer from both ends: records described by Record and EnumNames are written
 * to text and read back. The writer tests compare exact bytes, in declaration order and in sorted
 * order. The reader tests cover the object and array forms, number limits, refusals with their
 * messages, raw NULs and lone surrogates, and set the strict parse beside parse_last_key_wins,
 * which is more lenient. A second group of records, Named and Marked, covers type names in
 * messages, write-only members and a separate starting value for reading.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

namespace quorvel::json {
namespace {

enum class Level { None, Light, Medium };

struct Inner {
  std::string name;
  std::optional<Level> level;
  friend bool operator==(const Inner&, const Inner&) = default;
};

// Mixes required, defaulted and optional members. The 8-bit member makes range checks easy to
// reach: 127 is its largest value, so 128 must be refused although it is a valid JSON integer.
struct Sample {
  std::uint32_t revision = 7;
  bool enabled = false;
  std::string title;
  std::optional<std::string> note;
  std::optional<std::int64_t> left_out;
  std::vector<Inner> items;
  std::int8_t small = 0;
  friend bool operator==(const Sample&, const Sample&) = default;
};

}  // namespace

// The position of a name is the value of its enumerator, so the order here must follow the enum.
template <>
struct EnumNames<Level> {
  static constexpr std::array<std::string_view, 3> names{"none", "light", "medium"};
};
template <>
struct Record<Inner> {
  static constexpr auto fields = std::make_tuple(field("name", &Inner::name), field("level", &Inner::level));
};
// The order of the fields matters twice: it is the order of the keys written by to_text, and the
// position each member takes in the array form.
template <>
struct Record<Sample> {
  static constexpr auto fields =
      std::make_tuple(field("revision", &Sample::revision, kDefaulted), field("enabled", &Sample::enabled),
                      field("title", &Sample::title), field("note", &Sample::note),
                      field("leftOut", &Sample::left_out, kOmitWhenAbsent), field("items", &Sample::items, kDefaulted),
                      field("small", &Sample::small, kDefaulted));
};

namespace {

// The title mixes characters that need an escape, the quotes and the newline, with ones that are
// written as they are, the ideographic space, the Chinese text and 0x7f. The items stand in the
// order b, a, so a writer that sorted arrays as well as keys would be noticed.
Sample sample() {
  Sample s;
  s.revision = 3;
  s.enabled = true;
  s.title = "Zeile \"1\"\n\u3000你好\x7f";
  s.items = {{"b", Level::Light}, {"a", std::nullopt}};
  return s;
}

TEST(JsonWriter, DeclarationOrderIsCompactAndByteExact) {
  // Two empty optionals behave differently here: note is written as null, while leftOut has
  // kOmitWhenAbsent and leaves no key. The 0x7f sits in a literal of its own because a raw string
  // does not process escapes.
  EXPECT_EQ(to_text(sample()),
            R"({"revision":3,"enabled":true,"title":"Zeile \"1\"\n　你好)"
            "\x7f"
            R"(","note":null,"items":[{"name":"b","level":"light"},{"name":"a","level":null}],"small":0})");
}

TEST(JsonWriter, SortedFormOrdersKeysByBytes) {
  Sample s = sample();
  // With a value the member is no longer omitted, so its key takes part in the sorting. Sorting
  // reaches into the items too, where level now comes before name.
  s.left_out = -5;
  EXPECT_EQ(to_sorted_text(s),
            R"({"enabled":true,"items":[{"level":"light","name":"b"},{"level":null,"name":"a"}],"leftOut":-5,)"
            R"("note":null,"revision":3,"small":0,"title":"Zeile \"1\"\n　你好)"
            "\x7f\"}");
  // Upper-case letters sort before lower-case ones, and a prefix before its extensions.
  EXPECT_EQ(write(parse(R"({"b":1,"B":2,"ab":3,"a":4,"é":5})")), R"({"B":2,"a":4,"ab":3,"b":1,"é":5})");
}

// The lone 0xff byte can be held in a value; the failure comes when it is written.
TEST(JsonWriter, InvalidUtf8Fails) {
  Ordered value = std::string("\xff");
  EXPECT_THROW(write(value), Failure);
}

TEST(JsonReader, RoundTripsAndSkipsUnknownKeys) {
  const Sample s = sample();
  EXPECT_EQ(from_text<Sample>(to_text(s)), s);
  const auto read = from_text<Sample>(R"({"title":"t","enabled":false,"unknown":{"deep":[1,2]},"note":"n"})");
  EXPECT_EQ(read.revision, 7u);  // defaulted member keeps its default
  EXPECT_EQ(read.note, "n");
  EXPECT_TRUE(read.items.empty());
}

// Positions follow the field list, so left_out takes the fifth place although the writer may omit
// it, and the inner record is an array as well. The text ends after items; small, the seventh
// field, is defaulted and may be missing.
TEST(JsonReader, PositionalArrayForm) {
  const auto read = from_text<Sample>(R"([4,true,"t",null,9,[["x","medium"]]])");
  EXPECT_EQ(read.revision, 4u);
  EXPECT_EQ(read.left_out, 9);
  ASSERT_EQ(read.items.size(), 1u);
  EXPECT_EQ(read.items[0], (Inner{"x", Level::Medium}));
  EXPECT_EQ(read.small, 0);
}

// The second member is a fragment to be found somewhere in what(), not the whole message.
struct BadCase {
  std::string_view text;
  std::string_view detail_part;
};
// The wording separates two kinds of number trouble. 1.5, 1e2 and 1.0 are not integers in form and
// give an invalid type, even where the value is whole. -1 and 4294967296, which is 2^32, are
// integers outside the 32-bit unsigned range and give an invalid value. In the array form an
// eighth element exceeds the seven fields, while two elements stop short of the required title.
constexpr BadCase kBadDocuments[] = {
    {R"({"enabled":true})", "missing field `title`"},
    {R"({"enabled":true,"title":"a","title":"b"})", "duplicate field `title`"},
    {R"({"enabled":true,"title":"a","items":[{"name":"x","name":"y"}]})", "duplicate field `name`"},
    {R"({"enabled":1,"title":"a"})", "invalid type"},
    {R"({"enabled":null,"title":"a"})", "invalid type"},  // null only for optional members
    {R"({"enabled":true,"title":"a","revision":1.5})", "invalid type"},
    {R"({"enabled":true,"title":"a","revision":1e2})", "invalid type"},
    {R"({"enabled":true,"title":"a","revision":1.0})", "invalid type"},
    {R"({"enabled":true,"title":"a","revision":-1})", "invalid value"},
    {R"({"enabled":true,"title":"a","revision":4294967296})", "invalid value"},
    {R"({"enabled":true,"title":"a","small":128})", "invalid value"},
    {R"({"enabled":true,"title":"a","small":-129})", "invalid value"},
    {R"({"enabled":true,"title":"a","items":[{"name":"x","level":"Light"}]})", "unknown variant"},
    {R"([1,true,"t",null,null,[],0,"extra"])", "invalid length"},
    {R"([1,true])", "missing field `title`"},
    {R"("text")", "invalid type"},
    {R"({"enabled":true,"title":"a")", "parse error"},
    {"{\"enabled\":true,\"title\":\"\xff\"}", "parse error"},
};

TEST(JsonReader, RefusesBadDocumentsWithACode) {
  for (const auto& c : kBadDocuments) {
    try {
      from_text<Sample>(c.text);
      // Reached only when nothing was thrown. It records the failure without leaving the loop, so
      // the remaining rows still run.
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const Failure& f) {
      EXPECT_EQ(f.code(), kInvalid) << c.text;
      EXPECT_NE(std::string_view(f.what()).find(c.detail_part), std::string_view::npos) << f.what();
    }
  }
}

// A parse failure says where the text broke, never what it held: the text may be a token reply.
TEST(JsonReader, AParseFailureKeepsNoExcerptOfTheText) {
  // Three ways to break inside or just after the secret: a stray character behind the closing
  // quote, a string that never ends, and a raw newline in the string.
  constexpr std::string_view kTexts[] = {
      R"({"accessToken":"sk-live-4f1c"x})",
      R"({"accessToken":"sk-live-4f1c)",
      "{\"accessToken\":\"sk-live-4f1c\n\"}",
  };
  for (const auto text : kTexts)
    for (const auto& read : {parse, parse_last_key_wins}) {
      try {
        (void)read(text);
        ADD_FAILURE() << "accepted " << text;
      } catch (const Failure& f) {
        EXPECT_EQ(f.code(), kInvalid) << text;
        EXPECT_NE(std::string_view(f.what()).find("parse error"), std::string_view::npos) << f.what();
        // The tail of the value is searched for, so an excerpt that cut off its beginning would be
        // found too.
        EXPECT_EQ(std::string_view(f.what()).find("4f1c"), std::string_view::npos) << f.what();
      }
    }
}

// Each value is the last that fits its type, the counterpart of the refused neighbours above: -128
// passes where -129 fails, and 4294967295 where 4294967296 fails. The last line goes one past the
// 64-bit unsigned limit.
TEST(JsonReader, IntegerBoundariesAreAccepted) {
  EXPECT_EQ(from_text<Sample>(R"({"enabled":true,"title":"a","small":-128})").small, -128);
  EXPECT_EQ(from_text<Sample>(R"({"enabled":true,"title":"a","revision":4294967295})").revision, 4294967295u);
  EXPECT_EQ(decode<std::uint64_t>(parse("18446744073709551615")), 18446744073709551615u);
  EXPECT_EQ(decode<std::int64_t>(parse("-9223372036854775808")), INT64_MIN);
  EXPECT_THROW(decode<std::uint64_t>(parse("18446744073709551616")), Failure);
}

TEST(JsonReader, DeepNestingIsRefused) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  EXPECT_THROW(parse(deep), Failure);
  const std::string fine = std::string(100, '[') + std::string(100, ']');
  EXPECT_NO_THROW(parse(fine));
}

// The parser used to stop at a raw NUL and accept what came before it ("123" NUL "x" read as 123).
using std::string_view_literals::operator""sv;
// The sv suffix takes the length from the literal. Without it the views would end at the first
// NUL, and "123\0garbage" would be tested as the valid text 123.
constexpr std::string_view kNulTexts[] = {
    "123\0"sv,
    "123\0garbage"sv,
    "{\"a\":1}\0{\"b\":2}"sv,
    "[1,\0 2]"sv,
    "\0{}"sv,
    "{\"a\":\"x\0y\"}"sv,  // inside a string a NUL must be escaped
};

TEST(JsonReader, RawNulIsRefusedByEveryReader) {
  for (const auto text : kNulTexts) {
    for (const auto reader : {&parse, &parse_last_key_wins}) {
      try {
        reader(text);
        ADD_FAILURE() << "accepted " << testing::PrintToString(std::string(text));
      } catch (const Failure& f) {
        EXPECT_EQ(f.code(), kInvalid);
        // The message has to name the NUL, so a general parse error at the same place would not
        // satisfy the test.
        EXPECT_NE(std::string_view(f.what()).find("NUL"), std::string_view::npos) << f.what();
      }
    }
  }
  // The escaped form is a string holding NUL, in both readers.
  EXPECT_EQ(parse(R"({"a":"x\u0000y"})")["a"], std::string("x\0y"sv));
  // The repeated key shows the other difference of this reader: the second a replaces the first,
  // where the strict parse refuses duplicates.
  EXPECT_EQ(parse_last_key_wins(R"({"a":1,"a":"\u0000"})")["a"], std::string(1, '\0'));
}

// A page's lone surrogate (JSON.stringify writes it as its escape) used to fail the whole call,
// which the web shell could not even answer: the shell's reader takes it as U+FFFD, as the web
// platform does; pairs, escaped backslashes and the strict reader are unchanged.
TEST(JsonReader, TheShellsReaderTakesALoneSurrogateAsAReplacementCharacter) {
  const struct {
    std::string_view text;
    std::string_view read;
  } cases[] = {
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("a\uDC00b")",
       "a\xef\xbf\xbd"
       "b"},
      {R"("\ud800\ud800x")", "\xef\xbf\xbd\xef\xbf\xbdx"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ude00\ud83d")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\\ud800")", "\\ud800"},
      {R"("\"\ud800")", "\"\xef\xbf\xbd"},
      {R"("x\ud83d")", "x\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_last_key_wins(c.text), std::string(c.read)) << c.text;
    // The same text is read again as a member's value, so the replacement is shown to work away
    // from the start of the document.
    EXPECT_EQ(parse_last_key_wins("{\"k\":" + std::string(c.text) + "}")["k"], std::string(c.read)) << c.text;
  }
  // Keys are strings too and get the same treatment.
  EXPECT_EQ(parse_last_key_wins(R"({"\udc00":1})").begin().key(), "\xef\xbf\xbd");
  EXPECT_THROW(parse(R"("\ud800")"), Failure);
  EXPECT_THROW(parse_last_key_wins(R"("\ud800)"), Failure);  // still not JSON
  EXPECT_THROW(parse_last_key_wins(R"("\u12")"), Failure);
}

// An empty level means that the text must be refused.
struct EnumCase {
  std::string_view text;
  std::optional<Level> level;
};
// Besides the plain string, an object with the name as its single key and null as its value is
// accepted. A value of 0, a second key, different case or a leading space are each enough for a
// refusal.
constexpr EnumCase kEnumCases[] = {
    {R"("light")", Level::Light},        {R"({"light":null})", Level::Light},
    {R"("Light")", std::nullopt},        {R"(" light")", std::nullopt},
    {R"({"light":0})", std::nullopt},    {R"({"light":null,"none":null})", std::nullopt},
    {R"({"Light":null})", std::nullopt}, {R"(1)", std::nullopt},
    {R"(null)", std::nullopt},
};

TEST(JsonReader, EnumerationForms) {
  for (const auto& c : kEnumCases) {
    if (c.level) {
      EXPECT_EQ(from_text<Level>(c.text), *c.level) << c.text;
    } else {
      EXPECT_THROW(from_text<Level>(c.text), Failure) << c.text;
    }
  }
  EXPECT_EQ(to_text(Level::Medium), R"("medium")");
}

}  // namespace
}  // namespace quorvel::json

namespace quorvel::json {
namespace {

struct Marked {
  std::uint16_t version = 1;
  std::optional<std::string> error;
  std::string name = "default";
  friend bool operator==(const Marked&, const Marked&) = default;
};

// Its single member is defaulted, so {} is a valid Named. Inner has no name in its Record, which
// gives the two wordings compared in the test below.
struct Named {
  std::optional<Inner> inner;
};

}  // namespace

template <>
struct Record<Named> {
  static constexpr std::string_view name = "Named";
  static constexpr auto fields = std::make_tuple(field("inner", &Named::inner, kDefaulted));
};

// The type's own default for version is 1, but reading starts from 0. A document without a version
// can thereby be told from one that states version 1.
template <>
struct Record<Marked> {
  static constexpr auto fields = std::make_tuple(field("version", &Marked::version, kDefaulted),
                                                 field("error", &Marked::error, kOmitWhenAbsent | kWriteOnly),
                                                 field("name", &Marked::name, kDefaulted));
  // Only version is given; error and name take their member initialisers, so name still starts as
  // "default".
  static Marked read_start() { return {.version = 0}; }
};

namespace {

TEST(JsonReader, AWrongTypeNamesTheRecordWhenItHasAName) {
  // Returns the detail for an exact comparison. A read that succeeds gives "none", which matches
  // no expectation and so fails the test.
  const auto detail_of = [](auto read) -> std::string {
    try {
      read();
    } catch (const Failure& f) { return std::string(f.detail()); }
    return "none";
  };
  EXPECT_EQ(detail_of([] { from_text<Named>("1"); }), "invalid type: integer, expected struct Named");
  EXPECT_EQ(detail_of([] { from_text<Named>(R"({"inner":"x"})"); }),
            "invalid type: string, expected an object at `inner`");  // a record without a name
  // A wrong member adds its place to the message, as `inner` does above; a wrong vector element
  // adds no index. The first element, {}, is fine and the null is what fails.
  EXPECT_EQ(detail_of([] { from_text<std::vector<Named>>("[{}, null]"); }),
            "invalid type: null, expected struct Named");
}

TEST(JsonReader, WriteOnlyMembersAndTheReadStart) {
  // Set to something other than the defaults where it matters, so that a dropped error and a kept
  // name can both be seen after reading back.
  const Marked marked{1, "BROKEN", "n"};
  EXPECT_EQ(to_text(marked), R"({"version":1,"error":"BROKEN","name":"n"})");
  EXPECT_EQ(to_text(Marked{}), R"({"version":1,"name":"default"})");
  // The write-only member is never read back, whatever its value.
  EXPECT_EQ(from_text<Marked>(to_text(marked)), (Marked{1, std::nullopt, "n"}));
  // 17 would not fit a string member. It causes no type error because the value is skipped, not
  // decoded.
  EXPECT_EQ(from_text<Marked>(R"({"error":17})"), (Marked{0, std::nullopt, "default"}));
  // Missing members keep the read start, not the default of the type.
  EXPECT_EQ(from_text<Marked>("{}"), (Marked{0, std::nullopt, "default"}));
  // The write-only member takes no position in the array form.
  EXPECT_EQ(from_text<Marked>(R"([3,"x"])"), (Marked{3, std::nullopt, "x"}));
  // With error taking no place, the array form has two positions, version and name, and the third
  // element is one too many.
  EXPECT_THROW(from_text<Marked>(R"([3,"x","y"])"), Failure);
}

}  // namespace
}  // namespace quorvel::json
