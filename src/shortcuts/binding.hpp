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

namespace quorvel::shortcuts {

enum class ShortcutTarget : std::uint8_t { Dictation, VoiceAssistant, Polish, Translate, Rewrite };
inline constexpr std::size_t kShortcutTargetCount = 5;

// One bit per physical modifier key, as the event tap reports them.
namespace modifier {
inline constexpr std::uint16_t kLeftControl = 0x01;
inline constexpr std::uint16_t kRightControl = 0x02;
inline constexpr std::uint16_t kLeftOption = 0x04;
inline constexpr std::uint16_t kRightOption = 0x08;
inline constexpr std::uint16_t kLeftShift = 0x10;
inline constexpr std::uint16_t kRightShift = 0x20;
inline constexpr std::uint16_t kLeftCommand = 0x40;
inline constexpr std::uint16_t kRightCommand = 0x80;
inline constexpr std::uint16_t kAll = 0xFF;
}  // namespace modifier

// macOS virtual key codes the rules name.
namespace key {
inline constexpr std::uint16_t kQ = 12;
inline constexpr std::uint16_t kW = 13;
inline constexpr std::uint16_t kDigit1 = 18;
inline constexpr std::uint16_t kDigit2 = 19;
inline constexpr std::uint16_t kDigit3 = 20;
inline constexpr std::uint16_t kTab = 48;
inline constexpr std::uint16_t kSpace = 49;
inline constexpr std::uint16_t kEscape = 53;
inline constexpr std::uint16_t kHighest = 126;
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
