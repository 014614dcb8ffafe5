// The chords the native layer holds for the shortcut engine: one per binding with a key, in order
// (a binding of modifier keys alone has no chord to hold). Any thread; call it without the shortcut
// mutex, since the desktop may make a round trip to the display.
#pragma once

#include <cstdint>
#include <vector>

#include "src/shortcuts/binding.hpp"

namespace quorvel::shortcuts {

// Hands the chords of `bindings` to the native layer in place of the previous ones. Answers the
// native status: QV_INPUT_MONITORING_START_FAILED while another program holds one of them, else 0.
std::uint32_t hold_binding_chords(const std::vector<ShortcutBinding>& bindings);

}  // namespace quorvel::shortcuts
