// The application's per-user directories on the XDG base directories: application support under
// $XDG_DATA_HOME (default ~/.local/share), caches under $XDG_CACHE_HOME (~/.cache), logs under
// $XDG_STATE_HOME (~/.local/state), each in the project folder "com.halvenmoor.Quorvel"; autostart
// entries under $XDG_CONFIG_HOME/autostart. Only computes paths; creates nothing. Pure apart from
// reading the environment; safe on any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::platform {

inline constexpr std::string_view kProjectFolder = "com.halvenmoor.Quorvel";

struct AppDirs {
  std::filesystem::path data;       // application support: the database and its sibling folders
  std::filesystem::path cache;      // caches: protected temporary recordings
  std::filesystem::path logs;       // the log file
  std::filesystem::path autostart;  // launch-at-login entries

  // Reads a variable; an unset variable is nothing.
  using Lookup = std::function<std::optional<std::string>(const char* name)>;

  // From HOME and the XDG variables of the process (HOME falls back to the password database).
  // Nothing when no home directory can be determined.
  static std::optional<AppDirs> from_environment();
  // From the given variables only. An XDG variable that is empty or not absolute is ignored, as the
  // XDG rules say; a HOME that is empty or not absolute counts as no home.
  static std::optional<AppDirs> from_variables(const Lookup& lookup);
};

// The user's home folder: an absolute HOME, else the password database's; nothing when neither.
std::optional<std::filesystem::path> home_folder();

}  // namespace quorvel::platform
