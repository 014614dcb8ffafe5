/*
 * Works out per-user folders from a variable lookup that the caller supplies, so the same rules
 * serve the real environment and a made-up one. from_environment wraps getenv in such a lookup and
 * passes it to from_variables, which needs a home first and then resolves each folder through
 * base_dir.
 */
#include "src/platform/app_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace quorvel::platform {
namespace {

std::optional<std::filesystem::path> absolute_value(const AppDirs::Lookup& lookup, const char* name) {
  auto value = lookup(name);
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path path(*value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::filesystem::path base_dir(const AppDirs::Lookup& lookup, const char* variable, const std::filesystem::path& home,
                               const char* fallback) {
  if (auto value = absolute_value(lookup, variable)) return *value;
  return home / fallback;
}

std::optional<std::string> password_database_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit, so a fixed size stands in.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry is reported as success with a null `found`, hence the separate test.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
    return std::nullopt;
  // Copied because pw_dir points into `buffer`, which ends with this function.
  return std::string(found->pw_dir);
}

}  // namespace

std::optional<AppDirs> AppDirs::from_variables(const Lookup& lookup) {
  const auto home = absolute_value(lookup, "HOME");
  if (!home) return std::nullopt;
  AppDirs dirs;
  dirs.data = base_dir(lookup, "XDG_DATA_HOME", *home, ".local/share") / kProjectFolder;
  dirs.cache = base_dir(lookup, "XDG_CACHE_HOME", *home, ".cache") / kProjectFolder;
  dirs.logs = base_dir(lookup, "XDG_STATE_HOME", *home, ".local/state") / kProjectFolder;
  dirs.autostart = base_dir(lookup, "XDG_CONFIG_HOME", *home, ".config") / "autostart";
  return dirs;
}

std::optional<AppDirs> AppDirs::from_environment() {
  return from_variables([](const char* name) -> std::optional<std::string> {
    if (const char* value = std::getenv(name); value && *value) return std::string(value);
    // Reached for HOME only when it is unset or empty; a relative HOME is returned above and then
    // rejected by absolute_value.
    if (std::string_view(name) == "HOME") return password_database_home();
    return std::nullopt;
  });
}

std::optional<std::filesystem::path> home_folder() {
  const char* value = std::getenv("HOME");
  std::optional<std::filesystem::path> home;
  if (value && *value) home = std::filesystem::path(value);
  else if (auto entry = password_database_home()) home = std::filesystem::path(*entry);
  if (!home || !home->is_absolute()) return std::nullopt;
  return home;
}

}  // namespace quorvel::platform
