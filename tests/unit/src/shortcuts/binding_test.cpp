/*
 * Checks the rules for a single shortcut binding without any event source: which combinations of
 * key and modifiers are accepted, which are invalid and which are reserved. A table feeds
 * binding_error, and the built-in defaults then pass through the same check, so a rule change that
 * breaks a default fails here too. Writing JSON is pinned by the exact text of the defaults, while
 * reading covers what may be left out and what is refused. The tests share constants but no
 * changing state, so they can run in any order.
 */
#include "src/shortcuts/binding.hpp"

#include <gtest/gtest.h>

namespace quorvel::shortcuts {
namespace {

struct BindingCase {
  // Without a value the binding consists of modifiers alone. That differs from key code 0, which
  // is the A key.
  std::optional<std::uint16_t> key;
  // Left and right keys have separate bits: 0x01 and 0x02 for Control, 0x04 and 0x08 for Option,
  // 0x10 and 0x20 for Shift, 0x40 and 0x80 for Command. So 0x05 is left Control with left Option.
  std::uint16_t modifiers;
  std::optional<std::string_view> error;
};

// Rows sit in pairs on both sides of a rule. Space with Command alone (0x40) is reserved, but
// adding Control (0x41) makes it acceptable, whereas Q stays reserved when Shift joins Command
// (0x50). Key codes 71 and 72, or 126 and 127, differ by one and get different answers.
const BindingCase kBindingCases[] = {
    {49, 0x04, std::nullopt},       // Option+Space
    {49, 0x10, std::nullopt},       // Shift+Space
    {49, 0x05, std::nullopt},       // Control+Option+Space
    {49, 0x41, std::nullopt},       // Control+Command+Space: two bits
    {96, 0x00, std::nullopt},       // bare F5
    {90, 0x00, std::nullopt},       // bare F20
    {64, 0x00, std::nullopt},       // bare F17
    {49, 0x00, kBindingInvalid},    // bare Space
    {0, 0x00, kBindingInvalid},     // bare A
    {63, 0x05, kBindingInvalid},    // fn
    {57, 0x05, kBindingInvalid},    // Caps Lock
    {53, 0x05, kBindingInvalid},    // Escape
    {72, 0x05, kBindingInvalid},    // volume up
    {74, 0x05, kBindingInvalid},    // mute
    {71, 0x05, std::nullopt},       // just below the volume keys
    {126, 0x05, std::nullopt},      // the highest key
    {127, 0x05, kBindingInvalid},   // above it
    {0, 0x100, kBindingInvalid},    // a modifier bit above bit 7
    {49, 0x01, kReservedShortcut},  // Control+Space
    {49, 0x02, kReservedShortcut},  // right Control+Space
    {49, 0x40, kReservedShortcut},  // Command+Space
    {49, 0x80, kReservedShortcut},  // right Command+Space
    {12, 0x50, kReservedShortcut},  // Command+Shift+Q
    {12, 0x01, std::nullopt},       // Control+Q
    {13, 0x80, kReservedShortcut},  // right Command+W
    {48, 0x40, kReservedShortcut},  // Command+Tab
    {22, 0x40, kReservedShortcut},  // Command+6
    {26, 0x40, std::nullopt},       // Command+7
    {std::nullopt, 0x04, std::nullopt},
    {std::nullopt, 0x05, std::nullopt},
    {std::nullopt, 0x06, std::nullopt},
    {std::nullopt, 0x08, std::nullopt},
    {std::nullopt, 0x09, std::nullopt},
    {std::nullopt, 0x0A, std::nullopt},
    {std::nullopt, 0x01, kBindingInvalid},  // Control alone
    {std::nullopt, 0x0C, kBindingInvalid},  // both Option keys
    {std::nullopt, 0x20, kBindingInvalid},  // right Shift alone
    {std::nullopt, 0x00, kBindingInvalid},
    {std::nullopt, 0x104, kBindingInvalid},
};

TEST(ShortcutBinding, RulesOfASingleBinding) {
  for (const auto& c : kBindingCases) {
    // The target is the same for each row, so only the key and the modifiers can explain a
    // difference in the result.
    const ShortcutBinding binding{c.key, c.modifiers, ShortcutTarget::Polish};
    EXPECT_EQ(binding_error(binding), c.error)
        << "key " << (c.key ? std::to_string(*c.key) : "none") << " modifiers " << c.modifiers;
  }
}

TEST(ShortcutBinding, DefaultsAreTheFiveTargetsInOrderAndValid) {
  const auto defaults = ShortcutBinding::defaults();
  ASSERT_EQ(defaults.size(), kShortcutTargetCount);
  for (std::size_t i = 0; i < defaults.size(); ++i) {
    // The position in the list is the numeric value of the target, so reordering either the enum
    // or the defaults breaks this.
    EXPECT_EQ(defaults[i].target, static_cast<ShortcutTarget>(i));
    EXPECT_EQ(binding_error(defaults[i]), std::nullopt);
  }
  // Comparing the whole text also fixes the member order and the spelling of the target names,
  // which a field-by-field comparison would miss.
  EXPECT_EQ(json::to_text(defaults), R"([{"target":"dictation","keyCode":49,"modifiers":4},)"
                                     R"({"target":"voiceAssistant","keyCode":49,"modifiers":5},)"
                                     R"({"target":"polish","keyCode":18,"modifiers":5},)"
                                     R"({"target":"translate","keyCode":19,"modifiers":5},)"
                                     R"({"target":"rewrite","keyCode":20,"modifiers":5}])");
}

TEST(ShortcutBinding, Display) {
  const auto defaults = ShortcutBinding::defaults();
  EXPECT_EQ(defaults[0].display(), "左⌥ + Space");
  EXPECT_EQ(defaults[1].display(), "左⌃ + 左⌥ + Space");
  EXPECT_EQ(defaults[4].display(), "左⌃ + 左⌥ + 3");
  // 0x81 is 0x80 + 0x01, and Control is still written before Command. Key code 0 appears as its
  // number, as 96 does below, while key code 20 above has the label 3.
  EXPECT_EQ((ShortcutBinding{0, 0x81, ShortcutTarget::Rewrite}.display()), "左⌃ + 右⌘ + 0");
  EXPECT_EQ((ShortcutBinding{std::nullopt, 0x08, ShortcutTarget::Dictation}.display()), "右⌥");
  EXPECT_EQ((ShortcutBinding{96, 0, ShortcutTarget::Dictation}.display()), "96");
}

TEST(ShortcutBinding, JsonReading) {
  // An absent keyCode and an explicit null both read as no key, and the unknown member x is
  // ignored.
  const auto modifier_only = json::from_text<ShortcutBinding>(R"({"target":"polish","modifiers":5})");
  EXPECT_EQ(modifier_only, (ShortcutBinding{std::nullopt, 5, ShortcutTarget::Polish}));
  EXPECT_EQ(json::from_text<ShortcutBinding>(R"({"target":"rewrite","keyCode":null,"modifiers":8,"x":1})"),
            (ShortcutBinding{std::nullopt, 8, ShortcutTarget::Rewrite}));

  // Members other than keyCode are required, names are case-sensitive, and a repeated member is
  // refused even when both values agree. 65536 is one more than a 16-bit key code can hold, so it
  // must fail instead of wrapping to 0.
  constexpr std::string_view kRefused[] = {
      R"({"keyCode":49,"modifiers":4})",                          // no target
      R"({"target":"dictation","keyCode":49})",                   // no modifiers
      R"({"target":"Dictation","keyCode":49,"modifiers":4})",     // unknown target
      R"({"target":"dictation","keyCode":65536,"modifiers":4})",  // key code beyond 16 bits
      R"({"target":"dictation","keyCode":49,"modifiers":4,"modifiers":4})",
  };
  for (const auto text : kRefused) EXPECT_THROW(json::from_text<ShortcutBinding>(text), Failure) << text;
}

TEST(ShortcutBinding, ModifierKeys) {
  for (std::uint16_t code : {54, 55, 56, 58, 59, 60, 61, 62}) EXPECT_TRUE(is_modifier_key(code)) << code;
  // 57 lies inside the run of modifier codes and 63 just past its end, so a plain range test from
  // 54 to 63 would fail here.
  for (std::uint16_t code : {0, 49, 53, 57, 63}) EXPECT_FALSE(is_modifier_key(code)) << code;
}

}  // namespace
}  // namespace quorvel::shortcuts
