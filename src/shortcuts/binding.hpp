// Shortcut bindings: the five shortcut targets, a binding of a key and modifier keys to one of them,
// the default bindings, their readable text and the rules a single binding must satisfy (conflicts
// between bindings are the settings validation's). Pure values and functions; safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "native/qv.h"

namespace quorvel::shortcuts {

enum class ShortcutTarget : std::uint8_t { Dictation, VoiceAssistant, Polish, Translate, Rewrite };
inline constexpr std::size_t kShortcutTargetCount = 5;

// One bit per physical modifier key, as the event tap reports them (QV_MODIFIER_* of native/qv.h).
namespace modifier {
inline constexpr std::uint16_t kLeftControl = QV_MODIFIER_LEFT_CONTROL;
inline constexpr std::uint16_t kRightControl = QV_MODIFIER_RIGHT_CONTROL;
inline constexpr std::uint16_t kLeftOption = QV_MODIFIER_LEFT_OPTION;
inline constexpr std::uint16_t kRightOption = QV_MODIFIER_RIGHT_OPTION;
inline constexpr std::uint16_t kLeftShift = QV_MODIFIER_LEFT_SHIFT;
inline constexpr std::uint16_t kRightShift = QV_MODIFIER_RIGHT_SHIFT;
inline constexpr std::uint16_t kLeftCommand = QV_MODIFIER_LEFT_COMMAND;
inline constexpr std::uint16_t kRightCommand = QV_MODIFIER_RIGHT_COMMAND;
inline constexpr std::uint16_t kAll = QV_MODIFIER_ALL;
}  // namespace modifier

// The virtual key codes the rules name (QV_KEY_* of native/qv.h).
namespace key {
inline constexpr std::uint16_t kQ = QV_KEY_Q;
inline constexpr std::uint16_t kW = QV_KEY_W;
inline constexpr std::uint16_t kDigit1 = QV_KEY_DIGIT_1;
inline constexpr std::uint16_t kDigit2 = QV_KEY_DIGIT_2;
inline constexpr std::uint16_t kDigit3 = QV_KEY_DIGIT_3;
inline constexpr std::uint16_t kTab = QV_KEY_TAB;
inline constexpr std::uint16_t kSpace = QV_KEY_SPACE;
inline constexpr std::uint16_t kEscape = QV_KEY_ESCAPE;
inline constexpr std::uint16_t kHighest = QV_KEY_HIGHEST;
}  // namespace key

inline constexpr std::string_view kBindingInvalid = "HOTKEY_BINDING_INVALID";
inline constexpr std::string_view kReservedShortcut = "RESERVED_SHORTCUT";

struct ShortcutBinding {
  std::optional<std::uint16_t> key_code;  // absent for a binding of modifier keys alone
  std::uint16_t modifiers = 0;
  ShortcutTarget target = ShortcutTarget::Dictation;

  // Option+Space for dictation, Control+Option+Space for the assistant, Control+Option+1/2/3 for
  // polish, translate and rewrite.
  static std::vector<ShortcutBinding> defaults();

  // The set modifiers in bit order ("左⌃", "右⌘", ...) and the key name, joined with " + ".
  std::string display() const;

  friend bool operator==(const ShortcutBinding&, const ShortcutBinding&) = default;
};

// Command, Shift, Option and Control of either side; every other key (Caps Lock and fn included)
// is a primary key.
bool is_modifier_key(std::uint16_t key_code) noexcept;

// The code of the first rule the binding breaks on its own, or nothing when it can be used:
// "HOTKEY_BINDING_INVALID" for a key or modifier set that cannot form a binding, "RESERVED_SHORTCUT"
// for a combination the system keeps for itself.
std::optional<std::string_view> binding_error(const ShortcutBinding& binding) noexcept;

}  // namespace quorvel::shortcuts

namespace quorvel::json {

template <>
struct EnumNames<shortcuts::ShortcutTarget> {
  static constexpr std::array<std::string_view, 5> names{"dictation", "voiceAssistant", "polish", "translate",
                                                         "rewrite"};
};

template <>
struct Record<shortcuts::ShortcutBinding> {
  using B = shortcuts::ShortcutBinding;
  static constexpr std::string_view name = "ShortcutBinding";
  static constexpr auto fields =
      std::make_tuple(field("target", &B::target), field("keyCode", &B::key_code), field("modifiers", &B::modifiers));
};

}  // namespace quorvel::json
