// The styles screen's commands: the built-in styles, the style choice of the newest stored style
// entry, choosing a style for one category in both languages, the applications offered for a
// category assignment and their names and icons. Commands run on the calling thread; select_style
// holds the settings mutex around its read and save; the presentations call the native layer one
// application after another.
#pragma once

#include <vector>

#include "base/json.hpp"
#include "src/styles/styles.hpp"

namespace quorvel {

struct AppContext;

namespace commands {
class CommandRegistry;
}

namespace style_commands {

struct CandidateLimits {
  std::size_t history_records = 20;  // newest history records that offer their target application
};

// What the styles screen shows for one application.
struct AppPresentation {
  std::string stable_key;
  std::optional<std::string> display_name;
  std::optional<std::string> icon_data_url;  // "data:image/png;base64," + a 32 by 32 PNG
  friend bool operator==(const AppPresentation&, const AppPresentation&) = default;
};

// The applications of the newest history records, then those of the category assignments (which
// replace a history entry of the same stable key in place). "STYLE_APPS_READ_FAILED".
std::vector<styles::AppIdentity> style_app_candidates(AppContext& app, const CandidateLimits& limits = {});

// One presentation per application, in order; an invalid identity gets only its stable key.
std::vector<AppPresentation> resolve_style_app_presentations(const std::vector<styles::AppIdentity>& apps);

void register_style_commands(commands::CommandRegistry& registry);

}  // namespace style_commands
}  // namespace quorvel

template <>
struct quorvel::json::Record<quorvel::style_commands::AppPresentation> {
  using P = quorvel::style_commands::AppPresentation;
  static constexpr auto fields =
      std::make_tuple(field("stableKey", &P::stable_key), field("displayName", &P::display_name),
                      field("iconDataUrl", &P::icon_data_url));
};
