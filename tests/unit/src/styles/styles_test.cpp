/*
 * Checks the built-in writing styles and the rules that pick one for a dictation. The language
 * comes from a preference or from counting characters, the category from the target application,
 * its browser title or a user's assignment, and the stored selections then map that pair to a
 * style id. Most tests run a table of inputs, with a reason printed on failure. The JSON tests pin
 * both the written form and what is refused on reading, since saved settings and native answers
 * pass through it.
 */
#include "src/styles/styles.hpp"

#include <set>

#include <gtest/gtest.h>

namespace quorvel::styles {
namespace {

using Category = StyleCategory;
using Variant = StyleVariant;

// ---- built-in styles ------------------------------------------------------------------------------

constexpr std::string_view kExpectedIds[] = {
    "style-zh-personal-natural", "style-zh-personal-concise", "style-zh-personal-formal", "style-zh-work-natural",
    "style-zh-work-concise",     "style-zh-work-formal",      "style-zh-email-natural",   "style-zh-email-concise",
    "style-zh-email-formal",     "style-zh-other-natural",    "style-zh-other-concise",   "style-zh-other-formal",
    "style-en-personal-natural", "style-en-personal-concise", "style-en-personal-formal", "style-en-work-natural",
    "style-en-work-concise",     "style-en-work-formal",      "style-en-email-natural",   "style-en-email-concise",
    "style-en-email-formal",     "style-en-other-natural",    "style-en-other-concise",   "style-en-other-formal",
};

TEST(BuiltinStyles, IdsInLanguageCategoryVariantOrder) {
  const auto styles = builtin_writing_styles();
  // The count, 2 languages by 4 categories by 3 variants, must be right before the loop indexes
  // both lists.
  ASSERT_EQ(styles.size(), std::size(kExpectedIds));
  std::set<std::string> distinct;
  for (std::size_t i = 0; i < styles.size(); ++i) {
    const WritingStyle& s = styles[i];
    // Variants change fastest, then categories, then languages: index 7 is the second variant of
    // the third category, "style-zh-email-concise".
    EXPECT_EQ(s.id, kExpectedIds[i]);
    // Rebuilding the id from the fields catches a row whose id is right but whose language,
    // category or variant was copied from a neighbour.
    EXPECT_EQ(s.id, style_id(s.language, s.category, s.variant)) << "fields disagree with the id";
    EXPECT_EQ(s.language, i < 12 ? StyleLanguage::Chinese : StyleLanguage::English) << s.id;
    // The natural variants are the ones that work without cloud AI.
    EXPECT_EQ(s.requires_cloud_ai, s.variant != Variant::Natural) << s.id;
    EXPECT_TRUE(s.builtin) << s.id;
    EXPECT_FALSE(s.name.empty()) << s.id;
    EXPECT_EQ(s.description, s.instructions) << s.id;
    EXPECT_FALSE(s.instructions.ends_with('\n')) << s.id;
    // Ids and instructions go into one set, so 24 + 24 entries remain only if no text repeats
    // another.
    distinct.insert(s.id);
    distinct.insert(s.instructions);
  }
  EXPECT_EQ(distinct.size(), 48u) << "ids and texts are all distinct";
}

// The expected name and instructions of the style found under one language and selection.
struct StyleTextCase {
  StyleLanguage language;
  StyleSelection selection;
  std::string_view name;
  std::string_view instructions;
};

// One style of each table corner, so a shifted or swapped row shows.
const StyleTextCase kStyleTexts[] = {
    {StyleLanguage::Chinese,
     {Category::Personal, Variant::Natural},
     "自然聊天",
     "保持自然口语表达，只规范必要的中文标点和断句，不改变原意。"},
    {StyleLanguage::Chinese,
     {Category::Email, Variant::Formal},
     "正式邮件",
     "整理为正式、专业的中文邮件正文；保留全部事实，不得虚构称呼、主题或签名。"},
    {StyleLanguage::Chinese,
     {Category::Other, Variant::Concise},
     "精简表达",
     "删除明显重复和冗余，使文字更紧凑；不得改变事实、数字和否定关系。"},
    {StyleLanguage::English,
     {Category::Personal, Variant::Concise},
     "Concise",
     "Remove filler and repetition. Keep the personal tone, meaning, names, numbers, and intent."},
    {StyleLanguage::English,
     {Category::Email, Variant::Concise},
     "Concise",
     "Create a concise email body while preserving requests, facts, names, numbers, and commitments. Never invent "
     "email metadata."},
    {StyleLanguage::English,
     {Category::Work, Variant::Natural},
     "Clear",
     "Make workplace dictation clear and natural. Correct capitalization, punctuation, and essential formatting "
     "without changing meaning."},
    {StyleLanguage::English,
     {Category::Other, Variant::Formal},
     "Structured",
     "Rewrite as structured, polished English while preserving exact meaning and all factual details."},
};

TEST(BuiltinStyles, NamesAndInstructions) {
  const auto all = builtin_writing_styles();
  for (const auto& c : kStyleTexts) {
    const WritingStyle style = builtin_style(c.language, c.selection);
    EXPECT_EQ(style.name, c.name) << style.id;
    EXPECT_EQ(style.instructions, c.instructions) << style.id;
    // Compares whole styles, so the direct lookup and the full list cannot drift apart in a field
    // this table leaves out.
    EXPECT_NE(std::find(all.begin(), all.end(), style), all.end()) << style.id << " is the listed style";
  }
}

// The whole text is compared, so renaming, moving or dropping a key fails here. Description and
// instructions carry the same sentence.
TEST(BuiltinStyles, JsonFormHasNineKeysInOrder) {
  EXPECT_EQ(json::to_text(builtin_style(StyleLanguage::English, {Category::Work, Variant::Formal})),
            R"({"id":"style-en-work-formal","language":"en-US","category":"work","variant":"formal",)"
            R"("name":"Professional","description":"Rewrite as precise professional workplace communication )"
            R"(without adding claims or commitments.","instructions":"Rewrite as precise professional workplace )"
            R"(communication without adding claims or commitments.","requiresCloudAi":true,"builtin":true})");
}

TEST(StyleLanguageJson, ExactTags) {
  EXPECT_EQ(json::to_text(StyleLanguage::Chinese), R"("zh-CN")");
  EXPECT_EQ(json::from_text<StyleLanguage>(R"("en-US")"), StyleLanguage::English);
  // Tags must match in full and in case: a short form, another region and a number are all
  // refused.
  for (std::string_view bad : {R"("zh")", R"("en-us")", R"("EN-US")", R"("zh-TW")", "1"})
    EXPECT_THROW(json::from_text<StyleLanguage>(bad), Failure) << bad;
}

// ---- style language ---------------------------------------------------------------------------------

struct LanguageCase {
  // The preference decides alone when it names a language. With Auto the text is counted, and the
  // interface language matters only when nothing could be counted.
  DictationLanguage preference;
  std::string_view text;
  std::string_view ui_language;
  StyleLanguage expected;
  std::string_view why;
};

// ASCII letters are counted against CJK characters, and Chinese wins a tie: "hi你好" is 2 to 2. With
// 0 to 0 that rule does not apply; the interface language decides, and only the exact "en-US"
// gives English. The edge rows fix the CJK range as U+3400 to U+9FFF: had U+33FF counted, its row
// would be Chinese, and had U+A000 counted, 1 to 1 would be Chinese too.
const LanguageCase kLanguageCases[] = {
    {DictationLanguage::Auto, "hello你好", "zh-CN", StyleLanguage::English, "five letters beat two CJK"},
    {DictationLanguage::Auto, "hi你好", "en-US", StyleLanguage::Chinese, "a tie is Chinese"},
    {DictationLanguage::Auto, "ok 好", "en-US", StyleLanguage::English, "two letters beat one CJK"},
    {DictationLanguage::Auto, "123, 456!", "en-US", StyleLanguage::English, "neither: ui language en-US"},
    {DictationLanguage::Auto, "123, 456!", "EN-US", StyleLanguage::Chinese, "ui language compared exactly"},
    {DictationLanguage::Auto, "123, 456!", "zh-CN", StyleLanguage::Chinese, "neither: ui language zh-CN"},
    {DictationLanguage::Auto, "", "en-US", StyleLanguage::English, "empty text falls back"},
    {DictationLanguage::Auto, "ＡＢＣ", "en-US", StyleLanguage::English, "full-width Latin is not counted"},
    {DictationLanguage::Auto, "ＡＢＣ", "zh-CN", StyleLanguage::Chinese, "full-width Latin is not counted"},
    {DictationLanguage::Auto, "カタカナ한글", "en-US", StyleLanguage::English, "kana and Hangul are not counted"},
    {DictationLanguage::Auto, "ab\u3400\u9FFF", "en-US", StyleLanguage::Chinese, "U+3400 and U+9FFF are CJK"},
    {DictationLanguage::Auto, "a\uA000", "zh-CN", StyleLanguage::English, "U+A000 is not CJK"},
    {DictationLanguage::Auto, "\u33FF", "en-US", StyleLanguage::English, "U+33FF is not CJK"},
    {DictationLanguage::Auto, "\xff\xfe", "en-US", StyleLanguage::English, "invalid bytes are not counted"},
    {DictationLanguage::ZhCn, "An entirely English sentence", "en-US", StyleLanguage::Chinese, "fixed Chinese"},
    {DictationLanguage::EnUs, "完全是中文", "zh-CN", StyleLanguage::English, "fixed English"},
};

TEST(ResolveLanguage, CountsCjkAgainstAsciiLetters) {
  for (const auto& c : kLanguageCases)
    EXPECT_EQ(resolve_language(c.preference, c.text, c.ui_language), c.expected) << c.why;
}

TEST(ResolveLanguage, OutputLanguageTakenByPosition) {
  // KeepOriginal counts the text as Auto does, and here the interface language points the other
  // way in both rows.
  EXPECT_EQ(resolve_language(OutputLanguage::KeepOriginal, "hello", "zh-CN"), StyleLanguage::English);
  EXPECT_EQ(resolve_language(OutputLanguage::KeepOriginal, "你好", "en-US"), StyleLanguage::Chinese);
  // A fixed output language wins although text and interface are both in the other one.
  EXPECT_EQ(resolve_language(OutputLanguage::ZhCn, "hello", "en-US"), StyleLanguage::Chinese);
  EXPECT_EQ(resolve_language(OutputLanguage::EnUs, "你好", "zh-CN"), StyleLanguage::English);
}

// ---- stored style names ---------------------------------------------------------------------------

TEST(ParseStyle, ExactLowerCaseNames) {
  EXPECT_EQ(parse_style("work", "formal"), (StyleSelection{Category::Work, Variant::Formal}));
  EXPECT_EQ(parse_style("other", "concise"), (StyleSelection{Category::Other, Variant::Concise}));
  // Each pair has one fault, in the category or in the variant: a capital, a stray blank, an empty
  // name or an unknown word. Nothing is trimmed or folded to make it fit.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"Work", "natural"}, {"work", "Natural"}, {" work", "natural"}, {"work", "natural "},
      {"", "natural"},     {"work", ""},        {"chat", "natural"},  {"work", "casual"},
  };
  for (const auto& [category, variant] : bad) {
    try {
      parse_style(category, variant);
      // Reached only when no exception was thrown, so a pair that parses shows up as a failure.
      ADD_FAILURE() << category << "/" << variant << " parsed";
    } catch (const Failure& f) { EXPECT_EQ(f.code(), "LOCAL_STYLE_INVALID"); }
  }
}

// ---- style selections -------------------------------------------------------------------------------

TEST(StyleSelections, DefaultIsNaturalInEverySlot) {
  // Covers the 2 by 4 slots; a user who never chose a style gets the natural variant in each.
  const StyleSelections defaults;
  for (StyleLanguage language : {StyleLanguage::Chinese, StyleLanguage::English})
    for (Category category : {Category::Personal, Category::Work, Category::Email, Category::Other})
      EXPECT_EQ(selected_style_id(defaults, language, category), style_id(language, category, Variant::Natural));
}

TEST(StyleSelections, SlotsAreAddressedByLanguageAndCategory) {
  StyleSelections s;
  s.zh_cn.email = "style-zh-email-formal";
  s.en_us.work = "style-en-work-concise";
  EXPECT_EQ(selected_style_id(s, StyleLanguage::Chinese, Category::Email), "style-zh-email-formal");
  EXPECT_EQ(selected_style_id(s, StyleLanguage::English, Category::Work), "style-en-work-concise");
  // The changes above went to Chinese email and English work, so this slot shares a category with
  // one and a language with the other and must still hold its default.
  EXPECT_EQ(selected_style_id(s, StyleLanguage::English, Category::Email), "style-en-email-natural");
}

// Pasted unquoted into the documents below as a complete set of four slots.
const std::string kScene = R"({"personal":"p","work":"w","email":"e","other":"o"})";

TEST(StyleSelections, ReadsObjectsAndArraysAndDropsUnknownKeys) {
  // One member is an object and the other an array, which is read by position as personal, work,
  // email, other. The unknown key "extra" is skipped.
  const auto read =
      json::from_text<StyleSelections>(R"({"zhCn":)" + kScene + R"(,"extra":1,"enUs":["a","b","c","d"]})");
  EXPECT_EQ(read.zh_cn, (SceneStyleSelections{"p", "w", "e", "o"}));
  EXPECT_EQ(read.en_us, (SceneStyleSelections{"a", "b", "c", "d"}));
  // Writing uses objects only, so a document read from an array does not come back in the form it
  // had.
  EXPECT_EQ(json::to_text(read), R"({"zhCn":{"personal":"p","work":"w","email":"e","other":"o"},)"
                                 R"("enUs":{"personal":"a","work":"b","email":"c","other":"d"}})");
  // The outer document may be an array as well, with the Chinese slots first and the English ones
  // second.
  EXPECT_EQ(json::from_text<StyleSelections>("[" + kScene + "," + kScene + "]").en_us.other, "o");
}

TEST(StyleSelections, RefusesMalformedDocuments) {
  // A damaged document is refused as a whole; missing slots are not filled with defaults. The last
  // two rows are an outer array with one element where two are needed, and a bare string.
  const std::string bad[] = {
      R"({"zhCn":)" + kScene + "}",                                                    // enUs missing
      R"({"zhCn":)" + kScene + R"(,"enUs":null})",                                     // null for a required member
      R"({"zhCn":)" + kScene + R"(,"enUs":)" + kScene + R"(,"zhCn":)" + kScene + "}",  // repeated key
      R"({"zhCn":{"personal":"p","work":"w","email":"e"},"enUs":)" + kScene + "}",     // slot missing
      R"({"zhCn":{"personal":"p","work":"w","email":"e","other":4},"enUs":)" + kScene + "}",  // not a string
      R"({"zhCn":["p","w","e"],"enUs":)" + kScene + "}",                                      // short array
      R"({"zhCn":["p","w","e","o","x"],"enUs":)" + kScene + "}",                              // long array
      "[" + kScene + "]",
      R"("style-zh-personal-natural")",
  };
  for (const auto& text : bad) EXPECT_THROW(json::from_text<StyleSelections>(text), Failure) << text;
}

// ---- application identity ---------------------------------------------------------------------------

AppIdentity identity(std::optional<std::string> bundle_id, std::optional<std::string> bundle_path,
                     std::string process_name) {
  // The order id, path, process name is also the order of the array form in JSON.
  return {std::move(bundle_id), std::move(bundle_path), std::move(process_name)};
}

struct ValidateCase {
  AppIdentity app;
  bool valid;
  std::string_view why;
};

TEST(AppIdentity, Validate) {
  using std::nullopt;
  // The explicit length keeps the text after the NUL. Without it the constructor would stop there
  // and give plain "Mail", which is valid.
  const std::string nul_name("Mail\0x", 6);
  // A valid identity needs a process name that is neither blank nor holds a NUL, and in addition a
  // usable bundle id or a usable path. A bad id is no obstacle when the path is good. The path is
  // taken literally: absolute, ending in ".app" in that case, without line feeds or surrounding
  // blanks. The ideographic space U+3000 counts as blank.
  const ValidateCase cases[] = {
      {identity("com.apple.mail", nullopt, "Mail"), true, "bundle id"},
      {identity(nullopt, "/Applications/Notes.app", "Notes"), true, "bundle path"},
      {identity(nullopt, nullopt, "Notes"), false, "process name only"},
      {identity("com.apple.mail", nullopt, " \u3000 "), false, "blank process name"},
      {identity("com.apple.mail", nullopt, nul_name), false, "NUL in process name"},
      {identity(" \t", nullopt, "Mail"), false, "blank bundle id, no path"},
      {identity("com.apple\nmail", "/Applications/Mail.app", "Mail"), true, "bad id, good path decides"},
      {identity("com.apple\rmail", nullopt, "Mail"), false, "carriage return in id, no path"},
      {identity(std::string("com.apple\0mail", 14), nullopt, "Mail"), false, "NUL in id, no path"},
      {identity(nullopt, "/Applications/Foo.APP", "Foo"), false, "suffix is case-sensitive"},
      {identity(nullopt, "Applications/Foo.app", "Foo"), false, "relative path"},
      {identity(nullopt, " /Applications/Foo.app", "Foo"), false, "path is not trimmed"},
      {identity(nullopt, "/Applications/Foo.app ", "Foo"), false, "path is not trimmed at the end"},
      {identity(nullopt, "/Applications/F\noo.app", "Foo"), false, "line feed in path"},
      {identity(nullopt, "", "Foo"), false, "empty path"},
      {identity(" com.apple.mail ", nullopt, "Mail"), true, "id with blanks is usable"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.app.validate(), c.valid) << c.why;
}

TEST(AppIdentity, StableKey) {
  using std::nullopt;
  // The key comes from the bundle id, trimmed and lower-cased, or from the trimmed path when the
  // id is absent or blank. Paths keep their case, so Notes.app and NOTES.app are two keys. With
  // neither, the key is the bare "path:", which identities with only a process name share;
  // validate() refuses such identities.
  const std::pair<AppIdentity, std::string_view> cases[] = {
      {identity(" Com.Apple.Safari ", nullopt, "Safari"), "bundle:com.apple.safari"},
      {identity("\u3000COM.Apple.Mail\t", "/Applications/Mail.app", "Mail"), "bundle:com.apple.mail"},
      {identity("com.Ünïcode.App", nullopt, "X"), "bundle:com.Ünïcode.app"},  // only ASCII is lower-cased
      {identity(nullopt, "/Applications/Notes.app", "Notes"), "path:/Applications/Notes.app"},
      {identity("  ", " /Applications/Notes.app\n", "Notes"), "path:/Applications/Notes.app"},
      {identity(nullopt, "/Applications/NOTES.app", "Notes"), "path:/Applications/NOTES.app"},
      {identity("", nullopt, "Notes"), "path:"},
      {identity(nullopt, nullopt, "Notes"), "path:"},
  };
  for (const auto& [app, key] : cases) EXPECT_EQ(app.stable_key(), key);
}

TEST(AppIdentity, JsonForm) {
  // An absent value is written as null and not left out.
  EXPECT_EQ(json::to_text(identity(std::nullopt, "/A.app", "A")),
            R"({"bundleId":null,"bundlePath":"/A.app","processName":"A"})");
  // A missing bundlePath reads the same as null, and the unknown key is skipped even though its
  // value is an array.
  EXPECT_EQ(json::from_text<AppIdentity>(R"({"processName":"Mail","x":[1],"bundleId":"com.apple.mail"})"),
            identity("com.apple.mail", std::nullopt, "Mail"));
  EXPECT_EQ(json::from_text<AppIdentity>(R"({"bundleId":null,"bundlePath":null,"processName":"Mail"})"),
            identity(std::nullopt, std::nullopt, "Mail"));
  EXPECT_EQ(json::from_text<AppIdentity>(R"(["id",null,"Mail"])"), identity("id", std::nullopt, "Mail"));
  // Only processName is required, and it must be a string. Repeated keys, a number as bundle id,
  // arrays of two or four elements and a bare string are refused.
  const std::string_view bad[] = {
      R"({"bundleId":"com.apple.mail"})",
      R"({"processName":null})",
      R"({"processName":"Mail","processName":"Mail"})",
      R"({"processName":"Mail","bundleId":7})",
      R"(["id","/A.app"])",
      R"(["id","/A.app","A","extra"])",
      R"("Mail")",
  };
  for (std::string_view text : bad) EXPECT_THROW(json::from_text<AppIdentity>(text), Failure) << text;
}

TEST(AppIdentity, EqualityIsExact) {
  EXPECT_EQ(identity("a", std::nullopt, "A"), identity("a", std::nullopt, "A"));
  // Stricter than stable_key(), which gives "bundle:a" for both of these. Compare keys, not
  // identities, to ask whether two name the same application.
  EXPECT_NE(identity("a", std::nullopt, "A"), identity("A", std::nullopt, "A"));
  // An empty path and a missing path are different values.
  EXPECT_NE(identity("a", std::nullopt, "A"), identity("a", "", "A"));
}

// ---- category detection -----------------------------------------------------------------------------

struct TitleCase {
  std::string_view title;
  Category expected;
};

TEST(BrowserTitle, WholeSegmentsMatchKeywordsInCategoryOrder) {
  // A title is cut at a bar, at a long dash, or at a hyphen with blanks around it, and a trimmed
  // segment must equal a keyword, ignoring case. So "Slack-Gmail" stays one unknown segment, while
  // "飞书—文档" is split without blanks. Categories are tried in the order email, work, personal, not
  // in the order of the segments: "Slack | Gmail" is Email. A double blank inside a name is not
  // reduced.
  const TitleCase cases[] = {
      {"Inbox (3) - Gmail - Google Chrome", Category::Email},
      {"Gmail: Inbox", Category::Other},
      {"Slack | Gmail", Category::Email},
      {"微信 — 企业微信", Category::Work},
      {"WhatsApp", Category::Personal},
      {"  GMAIL  ", Category::Email},
      {"Team chat – Microsoft Teams", Category::Work},
      {"钉钉|x", Category::Work},
      {"QQ邮箱 - 收件箱", Category::Email},
      {"网易邮箱", Category::Email},
      {"飞书—文档", Category::Work},
      {"Slack-Gmail", Category::Other},
      {"Microsoft  Teams", Category::Other},
      {"my wechat notes", Category::Other},
      {"Outlook\u3000", Category::Email},
      {"", Category::Other},
      {"||", Category::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_browser_title(c.title), c.expected) << c.title;
}

// The title is given for applications that are not browsers too, to show that it is then ignored.
struct DetectCase {
  AppIdentity app;
  std::string_view title;
  Category expected;
  std::string_view why;
};

TEST(DetectCategory, KnownApplicationsThenBrowserTitle) {
  using std::nullopt;
  // A category is tried on both bundle id and process name before the next one, in the order
  // email, work, personal. Slack's bundle id with the process name "Mail" is therefore Email,
  // although the id alone would give Work. The id is compared without case but not trimmed, unlike
  // in stable_key(). The title is consulted only when no known application matched and the
  // application is a browser.
  const DetectCase cases[] = {
      {identity("COM.Apple.Mail", nullopt, "x"), "", Category::Email, "bundle id case-folded"},
      {identity(" com.apple.mail", nullopt, "x"), "", Category::Other, "the table does not trim"},
      {identity("com.microsoft.teams2", nullopt, "x"), "", Category::Work, "teams2"},
      {identity("com.unknown", nullopt, "Microsoft Outlook"), "", Category::Email, "process name"},
      {identity("com.tinyspeck.slackmacgap", nullopt, "Mail"), "", Category::Email, "email before work"},
      {identity("com.tencent.xinwechat", nullopt, "Slack"), "", Category::Work, "work before personal"},
      {identity("net.whatsapp.WhatsApp", nullopt, "WhatsApp"), "", Category::Personal, "personal"},
      {identity(nullopt, "/Applications/Messages.app", "Messages"), "", Category::Personal, "path-only identity"},
      {identity("com.apple.Safari", nullopt, "Safari"), "Inbox - Gmail", Category::Email, "browser title"},
      {identity("com.google.Chrome", nullopt, "Google Chrome"), "", Category::Other, "browser without title"},
      {identity("com.example", nullopt, "Firefox"), "Slack", Category::Work, "browser by process name"},
      {identity("com.example.editor", nullopt, "Editor"), "Gmail", Category::Other, "title of a non-browser"},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_category(c.app, c.title), c.expected) << c.why;
}

// ---- native answers ---------------------------------------------------------------------------------

struct AnswerCase {
  std::string_view answer;  // empty: no answer at all
  // With nullopt the answer's process id is not examined at all.
  std::optional<std::int32_t> expected_pid;
  bool detected;
  Category category;
  std::string_view why;
};

// With an expected process id, the answer's must be an integer equal to it. 4294967338 is 2^32 +
// 42 and would turn into 42 if cut to 32 bits, so it must be compared at full width. The
// application must then be readable and valid, or the result is undetected with category Other.
// The title is more lenient: one of the wrong type is dropped and the application is kept.
const AnswerCase kAnswerCases[] = {
    {"", 42, false, Category::Other, "no answer"},
    {R"({"pid":42,"app":{"bundleId":"com.apple.mail","bundlePath":null,"processName":"Mail"}})", 42, true,
     Category::Email, "matching pid"},
    {R"({"pid":43,"app":{"bundleId":"com.apple.mail","bundlePath":null,"processName":"Mail"}})", 42, false,
     Category::Other, "other pid"},
    {R"({"pid":42.0,"app":{"bundleId":"com.apple.mail","bundlePath":null,"processName":"Mail"}})", 42, false,
     Category::Other, "fractional pid"},
    {R"({"pid":"42","app":{"bundleId":"com.apple.mail","bundlePath":null,"processName":"Mail"}})", 42, false,
     Category::Other, "pid as text"},
    {R"({"app":{"bundleId":"com.apple.mail","bundlePath":null,"processName":"Mail"}})", 42, false, Category::Other,
     "pid missing"},
    {R"({"pid":4294967338,"app":{"bundleId":"com.apple.mail","processName":"Mail"}})", 42, false, Category::Other,
     "pid beyond 32 bits does not wrap"},
    {R"({"pid":-1,"app":{"bundleId":"com.apple.mail","processName":"Mail"}})", -1, true, Category::Email,
     "negative pid"},
    {R"({"pid":"any","app":{"bundleId":"com.apple.mail","processName":"Mail"}})", std::nullopt, true, Category::Email,
     "pid not looked at without an expected one"},
    {R"({"pid":7})", std::nullopt, false, Category::Other, "app missing"},
    {R"({"pid":7,"app":null})", std::nullopt, false, Category::Other, "app null"},
    {R"({"pid":7,"app":{"bundleId":"com.apple.mail"}})", std::nullopt, false, Category::Other, "processName missing"},
    {R"({"pid":7,"app":{"bundleId":5,"processName":"Mail"}})", std::nullopt, false, Category::Other, "bundleId type"},
    {R"({"pid":7,"app":{"bundleId":null,"bundlePath":null,"processName":"Notes"}})", std::nullopt, false,
     Category::Other, "identity with only a process name"},
    {R"({"pid":7,"app":{"bundlePath":"/Applications/Foo.APP","processName":"Foo"}})", std::nullopt, false,
     Category::Other, "invalid bundle path"},
    {R"({"pid":7,"app":["com.apple.Safari",null,"Safari"],"browserTitle":"Gmail"})", std::nullopt, true,
     Category::Email, "array identity with a title"},
    {R"({"pid":7,"app":{"bundleId":"com.apple.Safari","processName":"Safari"},"browserTitle":["Gmail"]})", std::nullopt,
     true, Category::Other, "a title that is not a string is no title"},
    {R"([7,{"bundleId":"com.apple.mail","processName":"Mail"}])", std::nullopt, false, Category::Other,
     "not an object"},
    {"null", std::nullopt, false, Category::Other, "JSON null"},
};

TEST(TargetContext, ReadsNativeAnswers) {
  for (const auto& c : kAnswerCases) {
    std::optional<json::Value> answer;
    // An empty entry leaves the optional unset, meaning no answer came. The "null" row differs:
    // there an answer is present and holds JSON null.
    if (!c.answer.empty()) answer = json::parse(c.answer);
    const TargetStyleContext context = target_context(answer, c.expected_pid);
    EXPECT_EQ(context.app.has_value(), c.detected) << c.why;
    EXPECT_EQ(context.category, c.category) << c.why;
  }
}

TEST(TargetContext, KeepsTheIdentityAsAnswered) {
  const auto context = target_context(
      json::parse(R"({"pid":1,"app":{"bundleId":" Com.Apple.Mail","bundlePath":"/A/Mail.app","processName":"Mail"}})"),
      std::nullopt);
  ASSERT_TRUE(context.app);
  // The blank and the capitals stay in the stored identity; stable_key() does the trimming and
  // folding when assignments are matched.
  EXPECT_EQ(*context.app, identity(" Com.Apple.Mail", "/A/Mail.app", "Mail"));
  EXPECT_EQ(context.category, Category::Email) << "by process name; the id is not trimmed for the table";
}

// ---- user assignments -------------------------------------------------------------------------------

TEST(ResolveCategory, AssignmentsOverrideDetection) {
  using std::nullopt;
  const TargetStyleContext mail{identity("com.apple.mail", nullopt, "Mail"), Category::Email};
  const TargetStyleContext notes{identity(nullopt, "/Applications/Notes.app", "Notes"), Category::Other};
  // The entries and their order are chosen on purpose: the second and third share the key
  // "bundle:com.apple.mail" with different categories, and the second has another process name,
  // which is not part of the key. The fourth has an empty bundle id and a path with blanks, so its
  // key is "path:/Applications/Notes.app".
  const std::vector<AppCategoryAssignment> assignments = {
      {identity(nullopt, "/Applications/Other.app", "Other"), Category::Work},
      {identity(" COM.Apple.Mail\t", nullopt, "Renamed"), Category::Personal},
      {identity("com.apple.mail", nullopt, "Mail"), Category::Work},
      {identity("", " /Applications/Notes.app ", "Notes"), Category::Work},
  };
  EXPECT_EQ(resolve_category(mail, assignments), Category::Personal) << "first match by stable key wins";
  EXPECT_EQ(resolve_category(notes, assignments), Category::Work) << "path key, trimmed";
  // With no assignments the detected category stands.
  EXPECT_EQ(resolve_category(mail, {}), Category::Email);
  const TargetStyleContext other_app{identity("com.example", nullopt, "Example"), Category::Other};
  EXPECT_EQ(resolve_category(other_app, assignments), Category::Other);
  const TargetStyleContext undetected{nullopt, Category::Other};
  // This identity has the bare key "path:". A missing application must not be treated as having
  // that key, or one such entry would catch each undetected target.
  const std::vector<AppCategoryAssignment> blank_key = {{identity(nullopt, nullopt, "x"), Category::Email}};
  EXPECT_EQ(resolve_category(undetected, blank_key), Category::Other) << "no app never matches";
  // Differs from the fourth assignment only in the case of the path.
  const TargetStyleContext case_path{identity(nullopt, "/Applications/NOTES.app", "Notes"), Category::Other};
  EXPECT_EQ(resolve_category(case_path, assignments), Category::Other) << "path keys keep their case";
}

TEST(AppCategoryAssignment, JsonForm) {
  const std::vector<AppCategoryAssignment> list = {
      {identity("com.apple.mail", std::nullopt, "Mail"), Category::Personal}};
  const std::string text = json::to_text(list);
  EXPECT_EQ(text,
            R"([{"app":{"bundleId":"com.apple.mail","bundlePath":null,"processName":"Mail"},"category":"personal"}])");
  EXPECT_EQ(json::from_text<std::vector<AppCategoryAssignment>>(text), list);
  // Both the entry and its identity may be arrays: application first, then category.
  EXPECT_EQ(json::from_text<std::vector<AppCategoryAssignment>>(R"([[["id",null,"Mail"],"work"]])")[0].category,
            Category::Work);
  EXPECT_EQ(json::to_text(std::vector<AppCategoryAssignment>{}), "[]");
  // Both members are required and may appear once, and the category name must be lower case. One
  // bad entry refuses the whole list.
  const std::string_view bad[] = {
      R"([{"app":{"bundleId":"id","processName":"Mail"}}])",
      R"([{"category":"work"}])",
      R"([{"app":{"bundleId":"id","processName":"Mail"},"category":"Work"}])",
      R"([{"app":{"bundleId":"id","processName":"Mail"},"category":"work","category":"work"}])",
  };
  for (std::string_view t : bad) EXPECT_THROW(json::from_text<std::vector<AppCategoryAssignment>>(t), Failure) << t;
}

}  // namespace
}  // namespace quorvel::styles
