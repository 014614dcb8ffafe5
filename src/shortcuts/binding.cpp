/*
 * Supplies the default bindings, writes a binding as text and judges a single binding against
 * fixed tables of key codes and modifier sets. A binding without a key only has to match one of
 * the listed modifier sets. One with a key is first checked for validity and then for reserved
 * combinations, so an invalid binding is not reported as reserved.
 */
#include "src/shortcuts/binding.hpp"

#include <algorithm>
#include <bit>

namespace quorvel::shortcuts {
namespace {

// The index is the bit number in the modifier mask, so the entries must stay in the order of the
// bits.
constexpr std::array<std::string_view, 8> kModifierGlyphs{"左⌃", "右⌃", "左⌥", "右⌥", "左⇧", "右⇧", "左⌘", "右⌘"};

// Keys that are never a binding's key: Escape, the modifier keys, Caps Lock, fn and the volume keys.
constexpr bool never_bindable(std::uint16_t code) {
  return code > key::kHighest || (code >= QV_KEY_ESCAPE && code <= QV_KEY_FN) || (code >= 72 && code <= 74);
}

// The key codes that may be bound without any modifier.
constexpr std::array<std::uint16_t, 20> kFunctionKeys{122, 120, 99,  118, 96,  97,  98, 100, 101, 109,
                                                      103, 111, 105, 107, 113, 106, 64, 79,  80,  90};

// Q, W, Tab and the digits 1 to 6, which a Command key turns into system shortcuts.
constexpr std::array<std::uint16_t, 9> kCommandReserved{key::kQ, key::kW, key::kTab, 18, 19, 20, 21, 23, 22};

// Left or right Option, alone or with exactly one Control key.
constexpr std::array<std::uint16_t, 6> kModifierOnlySets{0x04, 0x05, 0x06, 0x08, 0x09, 0x0A};

template <class Array>
constexpr bool contains(const Array& values, std::uint16_t value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

}  // namespace

std::vector<ShortcutBinding> ShortcutBinding::defaults() {
  using modifier::kLeftControl, modifier::kLeftOption;
  // Each target appears once and no two entries share key and modifiers, as the settings
  // validation demands; keep both true when changing a default.
  return {
      {key::kSpace, kLeftOption, ShortcutTarget::Dictation},
      {key::kSpace, kLeftControl | kLeftOption, ShortcutTarget::VoiceAssistant},
      {key::kDigit1, kLeftControl | kLeftOption, ShortcutTarget::Polish},
      {key::kDigit2, kLeftControl | kLeftOption, ShortcutTarget::Translate},
      {key::kDigit3, kLeftControl | kLeftOption, ShortcutTarget::Rewrite},
  };
}

std::string ShortcutBinding::display() const {
  std::string out;
  const auto append = [&out](std::string_view part) {
    if (!out.empty()) out += " + ";
    out += part;
  };
  for (std::size_t bit = 0; bit < kModifierGlyphs.size(); ++bit)
    if (modifiers & (1u << bit)) append(kModifierGlyphs[bit]);
  if (key_code) {
    switch (*key_code) {
      case key::kDigit1: append("1"); break;
      case key::kDigit2: append("2"); break;
      case key::kDigit3: append("3"); break;
      case key::kSpace: append("Space"); break;
      // Other keys show their decimal code, so key code 122 reads "122".
      default: append(std::to_string(*key_code)); break;
    }
  }
  return out;
}

bool is_modifier_key(std::uint16_t key_code) noexcept {
  return key_code == QV_KEY_RIGHT_COMMAND || key_code == QV_KEY_LEFT_COMMAND || key_code == QV_KEY_LEFT_SHIFT ||
         (key_code >= QV_KEY_LEFT_OPTION && key_code <= QV_KEY_RIGHT_CONTROL);
}

std::optional<std::string_view> binding_error(const ShortcutBinding& binding) noexcept {
  const std::uint16_t mods = binding.modifiers;
  if (!binding.key_code) {
    // For example 0x05 is left Option (0x04) with left Control (0x01); Control alone, 0x01, is
    // refused.
    if (!contains(kModifierOnlySets, mods)) return kBindingInvalid;
    return std::nullopt;
  }
  const std::uint16_t code = *binding.key_code;
  if (never_bindable(code) || mods > modifier::kAll) return kBindingInvalid;
  if (mods == 0 && !contains(kFunctionKeys, code)) return kBindingInvalid;

  constexpr std::uint16_t kControlOrCommand =
      modifier::kLeftControl | modifier::kRightControl | modifier::kLeftCommand | modifier::kRightCommand;
  constexpr std::uint16_t kCommand = modifier::kLeftCommand | modifier::kRightCommand;
  // Only a lone Control or Command reserves Space. Control+Option+Space has two bits set and
  // passes, which the default assistant binding relies on.
  if (code == key::kSpace && std::popcount(mods) == 1 && (mods & kControlOrCommand)) return kReservedShortcut;
  // One Command bit is enough here, whatever other modifiers are held with it.
  if ((mods & kCommand) && contains(kCommandReserved, code)) return kReservedShortcut;
  return std::nullopt;
}

}  // namespace quorvel::shortcuts
