// What the native layer takes from the process's environment: read once, at start-up, by
// PlatformOptions::from_environment (the native layer's only reader of these variables) and handed
// to the platform it opens. Plain values; any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "native/context/app_presentation.hpp"

namespace quorvel::native {

// The start-up target probe and what its fixture expects; a value the variable holds is kept only when
// it is not empty.
struct TargetProbeOptions {
  bool enabled = false;                       // QUORVEL_TARGET_PROBE_ONLY is exactly "1"
  std::optional<std::string> fixture_pid;     // QUORVEL_TARGET_FIXTURE_PID: the process expected in front
  std::optional<std::string> application_id;  // QUORVEL_TARGET_PROBE_APP_ID: the application expected in front
  bool fixture = false;                       // QUORVEL_TARGET_FIXTURE is exactly "1": the text is inserted
  std::optional<std::string> initial;         // QUORVEL_TARGET_FIXTURE_INITIAL: the field's value before
  std::optional<std::string> location;        // QUORVEL_TARGET_FIXTURE_LOCATION: the caret expected, decimal
  std::optional<std::string> text;            // QUORVEL_TARGET_FIXTURE_TEXT: the text to insert
};

struct PlatformOptions {
  std::string display;                  // DISPLAY; empty: the process has no display, so no desktop
  bool wayland_session = false;         // XDG_SESSION_TYPE is "wayland" or WAYLAND_DISPLAY is set
  std::optional<std::string> hold_key;  // QUORVEL_HOLD_KEY, an X keysym name; none: the default key
  bool keychain_probe = false;          // QUORVEL_KEYCHAIN_PROBE_ONLY is exactly "1"
  TargetProbeOptions target_probe;
  std::filesystem::path runtime_dir;  // XDG_RUNTIME_DIR (empty when unset): screen text keeps its images there
  ApplicationDirs applications;       // the XDG data directories of the installed applications

  // A variable's value, nothing when it is unset.
  using Lookup = std::function<std::optional<std::string>(const char* name)>;

  static PlatformOptions from_environment();
  // The same reading from `lookup` instead of the process's environment.
  static PlatformOptions from_variables(const Lookup& lookup);
};

}  // namespace quorvel::native
