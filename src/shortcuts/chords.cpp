/*
 * Splits the bindings that have a key into two parallel arrays, key codes and modifiers under the
 * same index, and passes them to the native layer.
 */
#include "src/shortcuts/chords.hpp"

#include "native/qv.h"

namespace quorvel::shortcuts {

std::uint32_t hold_binding_chords(const std::vector<ShortcutBinding>& bindings) {
  std::vector<std::uint16_t> keys;
  std::vector<std::uint16_t> modifiers;
  for (const auto& binding : bindings) {
    if (!binding.key_code) continue;
    keys.push_back(*binding.key_code);
    modifiers.push_back(binding.modifiers);
  }
  return qv_set_shortcut_chords(keys.data(), modifiers.data(), static_cast<std::uint32_t>(keys.size()));
}

}  // namespace quorvel::shortcuts
