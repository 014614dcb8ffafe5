// The reader of freedesktop.org desktop entries: the keys of the "[Desktop Entry]" group, in file
// order, with blank lines, comments and other groups left out. Pure; any thread.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

struct DesktopEntryKey {
  std::string_view key;    // trimmed, as written (a localised key keeps its "[locale]")
  std::string_view value;  // trimmed, escapes not resolved
};

// Views into `content`, which must outlive them.
std::vector<DesktopEntryKey> desktop_entry_keys(std::string_view content);

}  // namespace quorvel
