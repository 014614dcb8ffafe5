/*
 * Turns string variables into one PlatformOptions value. from_environment wraps the process's
 * environment in a lookup function and gives it to from_variables, which does the parsing, so a
 * lookup from another source goes through the same rules. Nothing is kept between calls.
 */
#include "native/platform_options.hpp"

#include <cstdlib>

namespace quorvel::native {
namespace {

// The value when it is set and not empty.
std::optional<std::string> non_empty(const PlatformOptions::Lookup& lookup, const char* name) {
  std::optional<std::string> value = lookup(name);
  if (value && value->empty()) value.reset();
  return value;
}

// Compares the optional itself with the text, so an unset variable is false, and so are "true",
// "01" and "1 " with a space.
bool exactly_one(const PlatformOptions::Lookup& lookup, const char* name) { return lookup(name) == "1"; }

}  // namespace

PlatformOptions PlatformOptions::from_environment() {
  return from_variables([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    // A std::string can't be built from a null pointer, so an unset variable has to become nullopt
    // here.
    return value ? std::optional<std::string>(value) : std::nullopt;
  });
}

PlatformOptions PlatformOptions::from_variables(const Lookup& lookup) {
  PlatformOptions options;
  options.display = non_empty(lookup, "DISPLAY").value_or("");
  // Either sign is enough: a session type of "x11" with WAYLAND_DISPLAY=wayland-0 still gives
  // true, while an empty WAYLAND_DISPLAY counts as unset.
  options.wayland_session = lookup("XDG_SESSION_TYPE") == "wayland" || non_empty(lookup, "WAYLAND_DISPLAY");
  options.hold_key = non_empty(lookup, "QUORVEL_HOLD_KEY");
  options.keychain_probe = exactly_one(lookup, "QUORVEL_KEYCHAIN_PROBE_ONLY");
  TargetProbeOptions& probe = options.target_probe;
  probe.enabled = exactly_one(lookup, "QUORVEL_TARGET_PROBE_ONLY");
  probe.fixture_pid = non_empty(lookup, "QUORVEL_TARGET_FIXTURE_PID");
  probe.application_id = non_empty(lookup, "QUORVEL_TARGET_PROBE_APP_ID");
  probe.fixture = exactly_one(lookup, "QUORVEL_TARGET_FIXTURE");
  probe.initial = non_empty(lookup, "QUORVEL_TARGET_FIXTURE_INITIAL");
  probe.location = non_empty(lookup, "QUORVEL_TARGET_FIXTURE_LOCATION");
  probe.text = non_empty(lookup, "QUORVEL_TARGET_FIXTURE_TEXT");
  options.runtime_dir = non_empty(lookup, "XDG_RUNTIME_DIR").value_or("");
  options.applications = ApplicationDirs::from_variables(lookup);
  return options;
}

}  // namespace quorvel::native
