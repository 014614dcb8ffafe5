/*
 * Checks how the style id stored for a language and category turns into a configured and an
 * effective style choice. A case table fills one slot of a fresh settings document and compares
 * the whole resolution with the expected one. Two further tests show that each language reads its
 * own slot, and that the JSON form survives a round trip and refuses malformed input.
 */
#include <gtest/gtest.h>

#include "src/settings/style_resolution.hpp"
#include "src/styles/styles.hpp"

namespace quorvel::styles {
namespace {

using Category = StyleCategory;
using Variant = StyleVariant;

// `configured` is the variant read from `slot`. In the cases `effective` differs from it only when
// the text model is exactly "disabled", which turns Formal into Natural; "Disabled" counts as an
// ordinary model name.
struct ResolutionCase {
  std::string_view what;
  StyleLanguage language;
  Category category;
  std::string_view slot;
  std::string_view text_model;
  Variant configured;
  Variant effective;
};

// The variant is taken from the id even if its language or category is not the one asked for:
// "style-en-other-concise" in the Chinese personal slot still gives Concise. An id that does not
// match a built-in one exactly, such as "style-zh-work-Concise", falls back to Natural and is not
// an error.
constexpr ResolutionCase kCases[] = {
    {"formal email", StyleLanguage::English, Category::Email, "style-en-email-formal", "qwen3.7-flash", Variant::Formal,
     Variant::Formal},
    {"text model off", StyleLanguage::English, Category::Email, "style-en-email-formal", "disabled", Variant::Formal,
     Variant::Natural},
    {"text model name is exact", StyleLanguage::English, Category::Email, "style-en-email-formal", "Disabled",
     Variant::Formal, Variant::Formal},
    {"no built-in id", StyleLanguage::Chinese, Category::Work, "my-style", "qwen3.7-flash", Variant::Natural,
     Variant::Natural},
    {"id in another case", StyleLanguage::Chinese, Category::Work, "style-zh-work-Concise", "qwen3.7-flash",
     Variant::Natural, Variant::Natural},
    {"another language's style", StyleLanguage::Chinese, Category::Personal, "style-en-other-concise", "qwen3.7-flash",
     Variant::Concise, Variant::Concise},
    {"another category's style", StyleLanguage::English, Category::Work, "style-en-personal-formal", "qwen3.7-flash",
     Variant::Formal, Variant::Formal},
};

TEST(StyleResolution, ConfiguredAndEffectiveSelections) {
  for (const auto& c : kCases) {
    settings::DictationSettings doc;
    doc.text_model = std::string(c.text_model);
    auto& side = c.language == StyleLanguage::Chinese ? doc.style_selections.zh_cn : doc.style_selections.en_us;
    auto& slot = c.category == Category::Personal ? side.personal
                 : c.category == Category::Work   ? side.work
                 : c.category == Category::Email  ? side.email
                                                  : side.other;
    slot = std::string(c.slot);
    // The expected category is the one asked for, not the one inside the id, so
    // "style-en-personal-formal" in the work slot must give Work with Formal.
    const StyleResolution expected{c.language, {c.category, c.configured}, {c.category, c.effective}};
    EXPECT_EQ(settings::style_resolution(doc, c.category, c.language), expected) << c.what;
  }
}

TEST(StyleResolution, ReadsTheSlotOfTheGivenLanguageOnly) {
  settings::DictationSettings doc;
  doc.style_selections.zh_cn.other = "style-zh-other-concise";
  doc.style_selections.en_us.other = "style-en-other-formal";
  EXPECT_EQ(settings::style_resolution(doc, Category::Other, StyleLanguage::Chinese).configured.variant,
            Variant::Concise);
  EXPECT_EQ(settings::style_resolution(doc, Category::Other, StyleLanguage::English).configured.variant,
            Variant::Formal);
}

TEST(StyleResolution, JsonForm) {
  const StyleResolution r{
      StyleLanguage::English, {Category::Email, Variant::Formal}, {Category::Email, Variant::Natural}};
  const std::string text = json::to_text(r);
  EXPECT_EQ(text, R"({"language":"en-US","configured":{"category":"email","variant":"formal"},)"
                  R"("effective":{"category":"email","variant":"natural"}})");
  EXPECT_EQ(json::from_text<StyleResolution>(text), r);
  // An object may also arrive as an array of its values in field order; object keys may come in
  // any order, and an unknown key such as "x" is skipped.
  EXPECT_EQ(json::from_text<StyleResolution>(
                R"(["en-US",["email","formal"],{"variant":"natural","category":"email","x":1}])"),
            r);
  EXPECT_EQ(json::from_text<std::optional<StyleResolution>>("null"), std::nullopt);

  // In order: a missing member, an unknown language tag, a category in the wrong case, a repeated
  // key, and a string where an object belongs.
  constexpr std::string_view kRefused[] = {
      R"({"language":"en-US","configured":{"category":"email","variant":"formal"}})",
      R"({"language":"en","configured":{"category":"email","variant":"formal"},"effective":{"category":"email","variant":"formal"}})",
      R"({"language":"en-US","configured":{"category":"Email","variant":"formal"},"effective":{"category":"email","variant":"formal"}})",
      R"({"language":"en-US","language":"en-US","configured":{"category":"email","variant":"formal"},"effective":{"category":"email","variant":"formal"}})",
      R"({"language":"en-US","configured":"email","effective":{"category":"email","variant":"formal"}})",
  };
  for (const auto bad : kRefused) EXPECT_THROW(json::from_text<StyleResolution>(bad), Failure) << bad;
}

}  // namespace
}  // namespace quorvel::styles
