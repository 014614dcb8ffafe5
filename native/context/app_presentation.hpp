// What the styles screen shows for one application: its display name and a 32 by 32 PNG icon,
// found on this desktop in the installed desktop entries and the hicolor icon theme under the XDG
// data directories, looked up by desktop-file id only (a path from the caller is never opened).
// Reads files on the caller's thread; no state of its own.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::native {

struct PresentationLimits {
  std::size_t icon_bytes = 65536;
  std::size_t entry_bytes = 262144;  // a desktop entry larger than this is not read
  unsigned icon_pixels = 32;
};

struct ApplicationDirs {
  // The data directories in precedence order: $XDG_DATA_HOME, then each of $XDG_DATA_DIRS.
  std::vector<std::filesystem::path> data;

  // From the XDG variables `lookup` answers (nothing: unset), with the XDG defaults (~/.local/share;
  // /usr/local/share:/usr/share).
  static ApplicationDirs from_variables(const std::function<std::optional<std::string>(const char*)>& lookup);
};

// The answer of qv_style_app_presentation for an identity {"bundleId","bundlePath",...}:
// {"displayName"?, "iconDataUrl"?}, or nothing when no installed application matches.
std::optional<std::string> app_presentation_json(std::string_view identity_json, const ApplicationDirs& dirs,
                                                 const PresentationLimits& limits = {});

}  // namespace quorvel::native
