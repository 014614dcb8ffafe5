/*
 * Describes the frontmost application as a JSON object with its pid, its identity and, for the
 * listed browsers, the title of the focused window. style_target_json asks the Desktop for the
 * application, builds the answer, then asks again and drops the answer if the pid has changed.
 * qv_style_target is the C entry: it runs this on the platform's desktop and hands out the text
 * through copy_out, or null when there is no answer.
 */
#include "native/context/style_target.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/json.hpp"
#include "base/text.hpp"
#include "native/bridge.hpp"
#include "native/platform.hpp"
#include "native/qv.h"

namespace quorvel::native {
namespace {

// The browsers whose focused window title is read (lower-cased bundle identifiers).
constexpr std::array<std::string_view, 7> kTitledBrowsers{
    "com.apple.safari",  "com.google.chrome",       "com.microsoft.edgemac", "org.mozilla.firefox",
    "com.brave.browser", "com.operasoftware.opera", "com.vivaldi.vivaldi"};

// The last component of a path, ignoring trailing slashes; nothing when that is empty.
std::optional<std::string> last_component(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  // "/Applications/Foo.app/" gives "Foo.app". For "/" the loop stops at one character, the slash
  // is then cut off as a prefix and nothing is answered.
  std::string_view p = *path;
  while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
  const auto slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  if (p.empty()) return std::nullopt;
  return std::string(p);
}

// The path with symbolic links resolved; unchanged when it cannot be resolved.
std::string resolve_links(const std::string& path) {
  std::error_code error;
  const auto resolved = std::filesystem::canonical(path, error);
  return error ? path : resolved.string();
}

// The first source that gives a name wins: executable path, bundle path, then the bundle
// identifier. An empty path, or one made of slashes, falls through to the next.
std::optional<std::string> process_name_of(const RunningApplication& app) {
  if (auto name = last_component(app.executable_path)) return name;
  if (auto name = last_component(app.bundle_path)) return name;
  if (app.bundle_id && !app.bundle_id->empty()) return app.bundle_id;
  return std::nullopt;
}

bool reads_title(const RunningApplication& app) {
  if (!app.bundle_id) return false;
  // The list is in lower case, so "com.google.Chrome" matches only after lowering.
  const std::string lowered = text::ascii_lowercase(*app.bundle_id);
  return std::find(kTitledBrowsers.begin(), kTitledBrowsers.end(), lowered) != kTitledBrowsers.end();
}

// A missing value becomes null, so the key stays in the answer.
json::Ordered optional_text(const std::optional<std::string>& value) {
  return value ? json::Ordered(*value) : json::Ordered(nullptr);
}

}  // namespace

std::optional<std::string> style_target_json(Desktop& desktop, bool include_browser_title,
                                             const StyleTargetLimits& limits) {
  const std::optional<RunningApplication> app = desktop.frontmost_application();
  if (!app || app->pid == desktop.current_process_id() || app->activation_policy != ActivationPolicy::Regular)
    return std::nullopt;
  // Without an identifier or a bundle path the process name alone would not identify the
  // application.
  if (!app->bundle_id && !app->bundle_path) return std::nullopt;
  const std::optional<std::string> process_name = process_name_of(*app);
  if (!process_name) return std::nullopt;

  json::Ordered answer = json::Ordered::object();
  answer["pid"] = app->pid;
  json::Ordered identity = json::Ordered::object();
  identity["bundleId"] = optional_text(app->bundle_id);
  identity["bundlePath"] = app->bundle_path ? json::Ordered(resolve_links(*app->bundle_path)) : json::Ordered(nullptr);
  identity["processName"] = *process_name;
  answer["app"] = std::move(identity);

  if (include_browser_title && reads_title(*app) && desktop.accessibility_trusted()) {
    const auto title = desktop.focused_window_title(app->pid, limits.accessibility_timeout);
    // A title over the limit is left out whole, not cut: with the default, 4096 units are kept and
    // 4097 leave no browserTitle key.
    if (title && text::utf16_length(*title) <= limits.title_utf16_units) answer["browserTitle"] = *title;
  }

  // The title read can take up to its time-out, during which the user may switch applications.
  const std::optional<RunningApplication> now = desktop.frontmost_application();
  if (!now || now->pid != app->pid) return std::nullopt;
  try {
    return json::write(answer);
  } catch (const Failure&) {
    return std::nullopt;  // text that is not UTF-8 cannot be serialised
  }
}

}  // namespace quorvel::native

extern "C" char* qv_style_target(int include_browser_title) {
  return quorvel::native::on_platform(static_cast<char*>(nullptr), [&](quorvel::native::Platform& platform) -> char* {
    quorvel::native::Desktop* desktop = platform.desktop();
    const auto answer =
        desktop ? quorvel::native::style_target_json(*desktop, include_browser_title != 0) : std::nullopt;
    return answer ? quorvel::native::copy_out(*answer) : nullptr;
  });
}
