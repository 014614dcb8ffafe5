/*
 * Scans the text line by line, remembering whether the current group is the main one, and collects
 * its key and value views.
 */
#include "base/desktop_entry.hpp"

#include "base/text.hpp"

namespace quorvel {

std::vector<DesktopEntryKey> desktop_entry_keys(std::string_view content) {
  std::vector<DesktopEntryKey> keys;
  bool in_main_group = false;
  std::size_t start = 0;
  // The `<=` lets a last line without a newline through; start then becomes size + 1 and the loop
  // ends.
  while (start <= content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    const std::string_view line = text::trim(content.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    const auto equals = line.find('=');
    if (!in_main_group || equals == std::string_view::npos) continue;
    keys.push_back({text::trim(line.substr(0, equals)), text::trim(line.substr(equals + 1))});
  }
  return keys;
}

}  // namespace quorvel
