/*
 * Supplies the built-in writing styles in Chinese and English and decides which language and
 * category fit a text. Two constant tables hold the wording, and make_style turns their cells into
 * WritingStyle values. The language comes from an explicit preference, else from counting
 * characters, else from the interface language. The category starts in target_context, which
 * checks the native answer and calls detect_category; resolve_category then lets assignments
 * override it. Nothing is remembered between calls.
 */
#include "src/styles/styles.hpp"

#include <algorithm>
#include <span>

#include "base/failure.hpp"
#include "base/text.hpp"

namespace quorvel::styles {
namespace {

// The three styles of one category: names and texts in variant order.
struct CategoryStyles {
  // Must agree with the row's position in the table: builtin_style finds a row by the enum's
  // numeric value, while make_style copies the category from here.
  StyleCategory category;
  std::array<std::string_view, murmelin_core::kStyleVariantCount> names;
  std::array<std::string_view, murmelin_core::kStyleVariantCount> texts;
};

using LanguageTable = std::array<CategoryStyles, murmelin_core::kStyleCategoryCount>;

// Rows stand in the numeric order of StyleCategory and cells in that of StyleVariant, because
// builtin_style casts both to indexes; a swapped row would give the wrong texts without an error.
constexpr LanguageTable kChineseStyles{{
    {StyleCategory::Personal,
     {"自然聊天", "简短聊天", "得体聊天"},
     {"保持自然口语表达，只规范必要的中文标点和断句，不改变原意。",
      "去除明显重复、口头填充和冗余，使表达更直接；保留事实、数字、姓名和语气。",
      "改写为稳重、得体的书面中文；不得添加事实、称呼或承诺。"}},
    {StyleCategory::Work,
     {"清晰自然", "直接简洁", "专业正式"},
     {"保持原意，用清晰自然的工作表达规范标点和断句。",
      "突出重点并删除重复，使工作表达简洁直接；完整保留任务、数字和承诺。",
      "改写为准确、专业、正式的工作文本；不得虚构结论或承诺。"}},
    {StyleCategory::Email,
     {"自然邮件", "简短邮件", "正式邮件"},
     {"整理为自然的中文邮件正文和合理段落；不得虚构主题、称呼、收件人或签名。",
      "整理为简短清楚的中文邮件正文，去除重复；不得虚构邮件元信息。",
      "整理为正式、专业的中文邮件正文；保留全部事实，不得虚构称呼、主题或签名。"}},
    {StyleCategory::Other,
     {"保持原意", "精简表达", "书面表达"},
     {"保持原意和用词，只规范必要的中文标点、断句和格式。",
      "删除明显重复和冗余，使文字更紧凑；不得改变事实、数字和否定关系。",
      "改写为规范、流畅的书面中文，同时严格保持原意和事实。"}},
}};

constexpr LanguageTable kEnglishStyles{{
    {StyleCategory::Personal,
     {"Conversational", "Concise", "Polished"},
     {"Keep a conversational personal tone while correcting capitalization, punctuation, sentence boundaries, and "
      "essential formatting.",
      "Remove filler and repetition. Keep the personal tone, meaning, names, numbers, and intent.",
      "Rewrite as polished personal communication. Preserve every fact, name, number, negation, and intent."}},
    {StyleCategory::Work,
     {"Clear", "Direct", "Professional"},
     {"Make workplace dictation clear and natural. Correct capitalization, punctuation, and essential formatting "
      "without changing meaning.",
      "Make the workplace text direct and concise. Preserve facts, tasks, names, numbers, and commitments.",
      "Rewrite as precise professional workplace communication without adding claims or commitments."}},
    {StyleCategory::Email,
     {"Friendly", "Concise", "Formal"},
     {"Organize the text as a friendly email body with sensible paragraphs. Never invent a subject, greeting, "
      "recipient, or signature.",
      "Create a concise email body while preserving requests, facts, names, numbers, and commitments. Never invent "
      "email metadata.",
      "Create a formal professional email body. Preserve meaning and never invent a recipient, greeting, subject, or "
      "signature."}},
    {StyleCategory::Other,
     {"Natural", "Compact", "Structured"},
     {"Keep the original wording and meaning while correcting capitalization, punctuation, sentence boundaries, and "
      "essential formatting.",
      "Make the text compact by removing repetition without changing facts, numbers, names, negation, or intent.",
      "Rewrite as structured, polished English while preserving exact meaning and all factual details."}},
}};

// Position i here must be the variant whose numeric value is i, and also the one described by
// names[i] and texts[i].
constexpr std::array kVariants{StyleVariant::Natural, StyleVariant::Concise, StyleVariant::Formal};

const LanguageTable& table_of(StyleLanguage language) {
  return language == StyleLanguage::Chinese ? kChineseStyles : kEnglishStyles;
}

WritingStyle make_style(StyleLanguage language, const CategoryStyles& row, std::size_t variant_index) {
  const StyleVariant variant = kVariants[variant_index];
  WritingStyle style;
  style.id = style_id(language, row.category, variant);
  style.language = language;
  style.category = row.category;
  style.variant = variant;
  style.name = row.names[variant_index];
  style.description = row.texts[variant_index];
  style.instructions = row.texts[variant_index];
  style.requires_cloud_ai = variant != StyleVariant::Natural;
  style.builtin = true;
  return style;
}

void append_language_styles(std::vector<WritingStyle>& list, StyleLanguage language, const LanguageTable& table) {
  for (const CategoryStyles& row : table)
    for (std::size_t v = 0; v < kVariants.size(); ++v) list.push_back(make_style(language, row, v));
}

// Both public preference enums are cast to this one by number, so DictationLanguage and
// OutputLanguage must keep the order Automatic, Chinese, English; a reordered enumerator would
// still compile but resolve to the wrong language.
enum class LanguagePreference { Automatic, Chinese, English };

StyleLanguage resolve_by_position(LanguagePreference preference, std::string_view text, std::string_view ui_language) {
  if (preference == LanguagePreference::Chinese) return StyleLanguage::Chinese;
  if (preference == LanguagePreference::English) return StyleLanguage::English;
  std::size_t cjk = 0;
  std::size_t letters = 0;
  // Steps by the decoded length, since a common Chinese character takes three bytes in UTF-8; the
  // loop relies on decode_at giving a length above zero.
  for (std::size_t pos = 0; pos < text.size();) {
    const auto [scalar, length] = text::decode_at(text, pos);
    pos += length;
    // Covers the CJK ideographs from Extension A to the end of the basic block. Digits,
    // punctuation, kana, hangul and accented letters add to neither count.
    if (scalar >= 0x3400 && scalar <= 0x9FFF) ++cjk;
    else if ((scalar >= 'A' && scalar <= 'Z') || (scalar >= 'a' && scalar <= 'z')) ++letters;
  }
  // Single letters are weighed against single ideographs, and a tie goes to Chinese: "你好 ok" is 2
  // to 2 and gives Chinese, "用 Slack" is 1 to 5 and gives English.
  if (cjk > 0 || letters > 0) return cjk < letters ? StyleLanguage::English : StyleLanguage::Chinese;
  // Reached when neither kind was counted, as for empty text or "123". The tag is compared
  // exactly, so a value other than "en-US" gives Chinese.
  return ui_language == "en-US" ? StyleLanguage::English : StyleLanguage::Chinese;
}

// ---- target application tables ------------------------------------------------------------------

// Lower-cased bundle identifiers and process names of a group of applications.
struct AppNames {
  std::span<const std::string_view> bundle_ids;
  std::span<const std::string_view> process_names;
};

struct CategoryKeywords {
  StyleCategory category;
  std::span<const std::string_view> keywords;
};

constexpr std::string_view kEmailBundles[] = {"com.apple.mail", "com.microsoft.outlook", "org.mozilla.thunderbird"};
constexpr std::string_view kEmailProcesses[] = {"mail", "outlook", "foxmail", "thunderbird", "microsoft outlook"};
constexpr std::string_view kWorkBundles[] = {"com.electron.lark",       "com.microsoft.teams",
                                             "com.microsoft.teams2",    "com.tencent.weworkmac",
                                             "com.alibaba.dingtalkmac", "com.tinyspeck.slackmacgap"};
constexpr std::string_view kWorkProcesses[] = {"lark",   "slack",  "teams",    "feishu",
                                               "wework", "wxwork", "dingtalk", "microsoft teams"};
constexpr std::string_view kPersonalBundles[] = {"com.tencent.qq", "com.tencent.xinwechat", "net.whatsapp.whatsapp",
                                                 "com.apple.ichat"};
constexpr std::string_view kPersonalProcesses[] = {"qq", "wechat", "weixin", "messages", "whatsapp"};
constexpr std::string_view kBrowserBundles[] = {
    "com.apple.safari",    "com.google.chrome",     "com.brave.browser",      "org.mozilla.firefox",
    "com.vivaldi.vivaldi", "com.microsoft.edgemac", "com.operasoftware.opera"};
constexpr std::string_view kBrowserProcesses[] = {"safari",        "opera",         "firefox",       "vivaldi",
                                                  "google chrome", "brave browser", "microsoft edge"};

struct KnownApplications {
  StyleCategory category;
  AppNames names;
};

// Tested in this order: the first category listing the bundle identifier or the process name wins.
constexpr KnownApplications kKnownApplications[] = {
    {StyleCategory::Email, {kEmailBundles, kEmailProcesses}},
    {StyleCategory::Work, {kWorkBundles, kWorkProcesses}},
    {StyleCategory::Personal, {kPersonalBundles, kPersonalProcesses}},
};
constexpr AppNames kBrowsers{kBrowserBundles, kBrowserProcesses};

// Compared with whole trimmed title segments, not searched for inside them: "Inbox - Gmail" yields
// the segment "gmail" and matches, "Gmail tips" does not. ASCII letters must be lower case here.
constexpr std::string_view kEmailTitles[] = {"gmail", "outlook", "qq邮箱", "网易邮箱"};
constexpr std::string_view kWorkTitles[] = {"slack", "microsoft teams", "钉钉", "飞书", "企业微信"};
constexpr std::string_view kPersonalTitles[] = {"wechat", "whatsapp", "微信"};

// Tested in this order against every segment of a browser title.
constexpr CategoryKeywords kTitleKeywords[] = {
    {StyleCategory::Email, kEmailTitles},
    {StyleCategory::Work, kWorkTitles},
    {StyleCategory::Personal, kPersonalTitles},
};

bool lists(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Either name is enough. A missing bundle identifier arrives as an empty string, which no table
// lists, so the process name then decides.
bool lists(const AppNames& names, std::string_view bundle_id, std::string_view process_name) {
  return lists(names.bundle_ids, bundle_id) || lists(names.process_names, process_name);
}

// Splits at the first of the separators found at each position; pieces may be empty.
std::vector<std::string_view> split_at(std::string_view s, std::initializer_list<std::string_view> separators) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t matched = 0;
    for (std::string_view separator : separators)
      if (s.substr(pos).starts_with(separator)) {
        matched = separator.size();
        break;
      }
    if (matched == 0) {
      ++pos;
      continue;
    }
    pieces.push_back(s.substr(start, pos - start));
    pos += matched;
    start = pos;
  }
  // Always adds the rest, so text without a separator comes back whole and empty text gives one
  // empty piece.
  pieces.push_back(s.substr(start));
  return pieces;
}

bool is_bad_control(char c) { return c == '\0' || c == '\n' || c == '\r'; }

bool has_bad_control(std::string_view s) { return std::any_of(s.begin(), s.end(), is_bad_control); }

bool pid_matches(const json::Value& answer, std::int32_t expected) {
  const auto it = answer.find("pid");
  if (it == answer.end()) return false;
  // Unsigned is tested first because is_number_integer also holds for unsigned values. The sign
  // check precedes the cast, which would turn -1 into 18446744073709551615.
  if (it->is_number_unsigned())
    return expected >= 0 && it->get<std::uint64_t>() == static_cast<std::uint64_t>(expected);
  if (it->is_number_integer()) return it->get<std::int64_t>() == expected;
  return false;
}

}  // namespace

std::string_view id_code(StyleLanguage language) noexcept { return language == StyleLanguage::Chinese ? "zh" : "en"; }

std::string style_id(StyleLanguage language, StyleCategory category, StyleVariant variant) {
  std::string id = "style-";
  id += id_code(language);
  id += '-';
  id += json::enum_name(category);
  id += '-';
  id += json::enum_name(variant);
  return id;
}

std::vector<WritingStyle> builtin_writing_styles() {
  std::vector<WritingStyle> list;
  // Two languages of four categories and three variants make 24 entries, the Chinese ones at 0 to
  // 11 and the English ones at 12 to 23.
  list.reserve(2 * murmelin_core::kStyleCategoryCount * murmelin_core::kStyleVariantCount);
  append_language_styles(list, StyleLanguage::Chinese, kChineseStyles);
  append_language_styles(list, StyleLanguage::English, kEnglishStyles);
  return list;
}

// Both enum values serve directly as array indexes, so the selection must hold declared
// enumerators. Email with Formal reads row 2, cell 2 of the language's table.
WritingStyle builtin_style(StyleLanguage language, StyleSelection selection) {
  return make_style(language, table_of(language)[static_cast<std::size_t>(selection.category)],
                    static_cast<std::size_t>(selection.variant));
}

// Returns a reference into selections, so the caller must not keep it beyond that object's life or
// across a change to it.
const std::string& selected_style_id(const StyleSelections& selections, StyleLanguage language,
                                     StyleCategory category) noexcept {
  const SceneStyleSelections& side = language == StyleLanguage::Chinese ? selections.zh_cn : selections.en_us;
  switch (category) {
    case StyleCategory::Personal: return side.personal;
    case StyleCategory::Work: return side.work;
    case StyleCategory::Email: return side.email;
    case StyleCategory::Other: break;
  }
  return side.other;
}

StyleLanguage resolve_language(DictationLanguage preference, std::string_view text, std::string_view ui_language) {
  return resolve_by_position(static_cast<LanguagePreference>(preference), text, ui_language);
}

StyleLanguage resolve_language(OutputLanguage preference, std::string_view text, std::string_view ui_language) {
  return resolve_by_position(static_cast<LanguagePreference>(preference), text, ui_language);
}

StyleSelection parse_style(std::string_view category, std::string_view variant) {
  const auto parsed_category = json::enum_from_name<StyleCategory>(category);
  const auto parsed_variant = json::enum_from_name<StyleVariant>(variant);
  if (!parsed_category || !parsed_variant) throw Failure(std::string(kStyleInvalid));
  return {*parsed_category, *parsed_variant};
}

// ---- target application ---------------------------------------------------------------------------

bool AppIdentity::validate() const {
  if (text::is_blank(process_name) || text::contains_char(process_name, '\0')) return false;
  // A usable bundle identifier settles it and the path is not looked at. A blank one, or one with
  // a NUL or line break, leaves the decision to the path.
  if (bundle_id && !text::is_blank(*bundle_id) && !has_bad_control(*bundle_id)) return true;
  return bundle_path && bundle_path->starts_with('/') && bundle_path->ends_with(".app") &&
         !has_bad_control(*bundle_path);
}

// Assignments are matched by this key. "com.Apple.Mail" becomes "bundle:com.apple.mail", while a
// path keeps its case; the prefix stops a path from equalling a bundle identifier. With neither
// present the key is just "path:", a case validate refuses.
std::string AppIdentity::stable_key() const {
  if (bundle_id && !text::is_blank(*bundle_id)) return "bundle:" + text::ascii_lowercase(text::trim(*bundle_id));
  return "path:" + std::string(bundle_path ? text::trim(*bundle_path) : std::string_view{});
}

StyleCategory classify_browser_title(std::string_view title) {
  const std::string lowered = text::ascii_lowercase(title);
  // These are views into lowered, which must stay alive and unchanged until the matching ends.
  std::vector<std::string_view> segments;
  // The plain hyphen splits only with a space on both sides, so hyphenated words stay whole, while
  // bars and dashes split anywhere.
  for (std::string_view piece : split_at(lowered, {"|", "\u2014", "\u2013"}))
    for (std::string_view segment : split_at(piece, {" - "})) segments.push_back(text::trim(segment));
  // Category order outranks position in the title: "Slack | Gmail" gives Email, because all
  // segments are tried against the email keywords before the work ones.
  for (const CategoryKeywords& row : kTitleKeywords)
    for (std::string_view segment : segments)
      if (lists(row.keywords, segment)) return row.category;
  return StyleCategory::Other;
}

// Known applications are tried before browsers, and the title counts for browsers only, so a
// listed mail program stays Email whatever title comes with it.
StyleCategory detect_category(const AppIdentity& app, std::string_view browser_title) {
  const std::string bundle_id = text::ascii_lowercase(app.bundle_id.value_or(""));
  const std::string process_name = text::ascii_lowercase(app.process_name);
  for (const KnownApplications& row : kKnownApplications)
    if (lists(row.names, bundle_id, process_name)) return row.category;
  if (lists(kBrowsers, bundle_id, process_name)) return classify_browser_title(browser_title);
  return StyleCategory::Other;
}

TargetStyleContext target_context(const std::optional<json::Value>& answer, std::optional<std::int32_t> expected_pid) {
  const TargetStyleContext undetected;
  if (!answer || !answer->is_object()) return undetected;
  // An answer about another process, or one without a pid, is dropped whole when the caller
  // expects a particular process.
  if (expected_pid && !pid_matches(*answer, *expected_pid)) return undetected;
  const auto app_member = answer->find("app");
  if (app_member == answer->end()) return undetected;
  AppIdentity app;
  try {
    app = json::decode<AppIdentity>(*app_member);
  } catch (const Failure&) { return undetected; }
  if (!app.validate()) return undetected;
  const auto title = answer->find("browserTitle");
  // A missing or non-string title becomes empty text, which classifies a browser as Other.
  // Otherwise this is a view into answer, not a copy.
  const std::string_view browser_title =
      title != answer->end() && title->is_string() ? std::string_view(title->get_ref<const std::string&>()) : "";
  const StyleCategory category = detect_category(app, browser_title);
  return {std::move(app), category};
}

// Assignments take precedence over the detected category, and the first one with the same key wins
// when several match. Without an application there is no key to compare, so the context's category
// stands.
StyleCategory resolve_category(const TargetStyleContext& context,
                               const std::vector<AppCategoryAssignment>& assignments) {
  if (!context.app) return context.category;
  const std::string key = context.app->stable_key();
  for (const AppCategoryAssignment& assignment : assignments)
    if (assignment.app.stable_key() == key) return assignment.category;
  return context.category;
}

}  // namespace quorvel::styles
