// Writing styles: the 24 built-in styles, the user's choice per language and category, the style
// language of a text, the style category of a target application (identity, known-application
// table, browser title, user assignments) and the record of how one text's style was decided.
// Pure functions over compiled-in tables and their arguments; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "core/request.hpp"

namespace quorvel::styles {

using murmelin_core::DictationLanguage;
using murmelin_core::OutputLanguage;
using murmelin_core::StyleCategory;
using murmelin_core::StyleSelection;
using murmelin_core::StyleVariant;

inline constexpr std::string_view kStyleInvalid = "LOCAL_STYLE_INVALID";

enum class StyleLanguage { Chinese, English };

// "zh" or "en", the language's part of a style id.
std::string_view id_code(StyleLanguage language) noexcept;

struct WritingStyle {
  std::string id;
  StyleLanguage language = StyleLanguage::Chinese;
  StyleCategory category = StyleCategory::Personal;
  StyleVariant variant = StyleVariant::Natural;
  std::string name;
  std::string description;
  std::string instructions;
  bool requires_cloud_ai = false;
  bool builtin = true;
  friend bool operator==(const WritingStyle&, const WritingStyle&) = default;
};

// "style-" + id code + "-" + category + "-" + variant, e.g. "style-zh-work-concise".
std::string style_id(StyleLanguage language, StyleCategory category, StyleVariant variant);

// A fresh list of the 24 built-in styles: Chinese before English, then by category and variant in
// their declaration order.
std::vector<WritingStyle> builtin_writing_styles();

// The built-in style of one language, category and variant.
WritingStyle builtin_style(StyleLanguage language, StyleSelection selection);

// The chosen style ids of one language.
struct SceneStyleSelections {
  std::string personal;
  std::string work;
  std::string email;
  std::string other;
  friend bool operator==(const SceneStyleSelections&, const SceneStyleSelections&) = default;
};

// The user's choice of style per language and category; the default is the natural style in every slot.
struct StyleSelections {
  SceneStyleSelections zh_cn{"style-zh-personal-natural", "style-zh-work-natural", "style-zh-email-natural",
                             "style-zh-other-natural"};
  SceneStyleSelections en_us{"style-en-personal-natural", "style-en-work-natural", "style-en-email-natural",
                             "style-en-other-natural"};
  friend bool operator==(const StyleSelections&, const StyleSelections&) = default;
};

const std::string& selected_style_id(const StyleSelections& selections, StyleLanguage language,
                                     StyleCategory category) noexcept;

// The style language of `text`: a fixed preference wins; the automatic one counts CJK code points
// (U+3400..U+9FFF) against ASCII letters (a tie is Chinese) and, when the text has neither, follows
// `ui_language` ("en-US" exactly gives English).
StyleLanguage resolve_language(DictationLanguage preference, std::string_view text, std::string_view ui_language);
StyleLanguage resolve_language(OutputLanguage preference, std::string_view text, std::string_view ui_language);

// A stored category and variant name, byte for byte; anything else throws LOCAL_STYLE_INVALID.
StyleSelection parse_style(std::string_view category, std::string_view variant);

// ---- target application ---------------------------------------------------------------------------

struct AppIdentity {
  std::optional<std::string> bundle_id;
  std::optional<std::string> bundle_path;  // absolute, symbolic links resolved
  std::string process_name;

  // Usable as a target: a non-blank process name without NUL, and a usable bundle identifier or,
  // failing that, an absolute ".app" bundle path.
  bool validate() const;
  // "bundle:" + the trimmed, ASCII-lower-cased identifier, else "path:" + the trimmed path.
  std::string stable_key() const;

  friend bool operator==(const AppIdentity&, const AppIdentity&) = default;
};

struct TargetStyleContext {
  std::optional<AppIdentity> app;
  StyleCategory category = StyleCategory::Other;
  friend bool operator==(const TargetStyleContext&, const TargetStyleContext&) = default;
};

struct AppCategoryAssignment {
  AppIdentity app;
  StyleCategory category = StyleCategory::Other;
  friend bool operator==(const AppCategoryAssignment&, const AppCategoryAssignment&) = default;
};

// The category of a browser page from whole segments of its window title.
StyleCategory classify_browser_title(std::string_view title);

// The category of an application from the known-application table, else (for a browser) from its
// window title, else "other".
StyleCategory detect_category(const AppIdentity& app, std::string_view browser_title);

// The context described by a style-target answer of the native layer. Anything unusable (no answer,
// not an object, a missing or different pid when one is expected, no readable and valid "app")
// gives no application and "other".
TargetStyleContext target_context(const std::optional<json::Value>& answer, std::optional<std::int32_t> expected_pid);

// The category of the first assignment with the application's stable key, else the context's own.
StyleCategory resolve_category(const TargetStyleContext& context,
                               const std::vector<AppCategoryAssignment>& assignments);

// ---- resolution ----------------------------------------------------------------------------------

// How the style of one text was decided: the selection the settings name and the one applied.
struct StyleResolution {
  StyleLanguage language = StyleLanguage::Chinese;
  StyleSelection configured;
  StyleSelection effective;
  friend bool operator==(const StyleResolution&, const StyleResolution&) = default;
};

}  // namespace quorvel::styles

namespace quorvel::json {

template <>
struct EnumNames<styles::StyleLanguage> {
  static constexpr std::array<std::string_view, 2> names{"zh-CN", "en-US"};
};

template <>
struct Record<styles::WritingStyle> {
  using S = styles::WritingStyle;
  static constexpr auto fields =
      std::make_tuple(field("id", &S::id), field("language", &S::language), field("category", &S::category),
                      field("variant", &S::variant), field("name", &S::name), field("description", &S::description),
                      field("instructions", &S::instructions), field("requiresCloudAi", &S::requires_cloud_ai),
                      field("builtin", &S::builtin));
};

template <>
struct Record<styles::SceneStyleSelections> {
  using S = styles::SceneStyleSelections;
  static constexpr std::string_view name = "SceneStyleSelections";
  static constexpr auto fields = std::make_tuple(field("personal", &S::personal), field("work", &S::work),
                                                 field("email", &S::email), field("other", &S::other));
};

template <>
struct Record<styles::StyleSelections> {
  using S = styles::StyleSelections;
  static constexpr std::string_view name = "StyleSelections";
  static constexpr auto fields = std::make_tuple(field("zhCn", &S::zh_cn), field("enUs", &S::en_us));
};

template <>
struct Record<styles::AppIdentity> {
  using A = styles::AppIdentity;
  static constexpr std::string_view name = "AppIdentity";
  static constexpr auto fields = std::make_tuple(field("bundleId", &A::bundle_id), field("bundlePath", &A::bundle_path),
                                                 field("processName", &A::process_name));
};

template <>
struct Record<styles::AppCategoryAssignment> {
  using A = styles::AppCategoryAssignment;
  static constexpr std::string_view name = "AppCategoryAssignment";
  static constexpr auto fields = std::make_tuple(field("app", &A::app), field("category", &A::category));
};

template <>
struct Record<styles::StyleResolution> {
  using R = styles::StyleResolution;
  static constexpr auto fields = std::make_tuple(field("language", &R::language), field("configured", &R::configured),
                                                 field("effective", &R::effective));
};

}  // namespace quorvel::json
