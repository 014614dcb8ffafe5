/*
 * Reads and changes writing styles and gathers the applications that can be assigned to a style
 * category. The current style comes from the store's "style" entries, whereas choosing one
 * rewrites the settings document, so the two paths touch different data. Candidates are merged by
 * stable key from history and settings. Their names and icons are then requested separately as
 * JSON from the native layer, where a missing answer only leaves fields empty.
 */
#include "src/app/commands/style_commands.hpp"

#include <mutex>

#include "base/failure.hpp"
#include "native/qv.h"
#include "src/app/app_context.hpp"
#include "src/app/commands/settings_commands.hpp"
#include "src/commands/registry.hpp"
#include "src/entries/entries.hpp"
#include "src/settings/store.hpp"
#include "src/styles/style_context.hpp"

namespace quorvel::style_commands {
namespace {

using styles::AppIdentity;
using styles::StyleCategory;
using styles::StyleLanguage;
using styles::StyleSelection;
using styles::StyleVariant;

// The store lock covers only the read; parsing runs after it is released. The first entry decides,
// with its title as the category and its body as the variant. Without entries the answer is Other
// with Natural.
StyleSelection selected_style(const storage::LocalStore& store) {
  std::vector<entries::LocalEntry> entries;
  {
    const auto locked = store.lock();
    entries = entries::read_entries_from(locked.db(), locked.key(), "style");
  }
  if (entries.empty()) return {StyleCategory::Other, StyleVariant::Natural};
  return styles::parse_style(entries.front().title, entries.front().body);
}

// Returns a reference into `scene`, so the caller assigns straight into the document. Other, and
// any value outside the listed cases, ends at scene.other.
std::string& slot_of(styles::SceneStyleSelections& scene, StyleCategory category) {
  switch (category) {
    case StyleCategory::Personal: return scene.personal;
    case StyleCategory::Work: return scene.work;
    case StyleCategory::Email: return scene.email;
    case StyleCategory::Other: break;
  }
  return scene.other;
}

void select_style(AppContext& app, std::string_view category, std::string_view variant) {
  // Parsing happens before the mutex is taken, and both language ids are built from the parsed
  // choice, not from the raw arguments.
  const StyleSelection choice = styles::parse_style(category, variant);
  // The mutex spans read, change and save. Without it, a save made by another thread in between
  // would be overwritten by this older copy of the document.
  MutexLock guard(app.settings_mutex);
  settings::DictationSettings document = settings::dictation_settings(app.store);
  slot_of(document.style_selections.zh_cn, choice.category) =
      styles::style_id(StyleLanguage::Chinese, choice.category, choice.variant);
  slot_of(document.style_selections.en_us, choice.category) =
      styles::style_id(StyleLanguage::English, choice.category, choice.variant);
  settings_commands::save(app, document);
}

// Starts with the stable key alone and returns what is filled so far at the first check that
// fails. An invalid identity therefore never reaches the native call.
AppPresentation presentation_of(const AppIdentity& identity) {
  AppPresentation presentation{identity.stable_key(), std::nullopt, std::nullopt};
  if (!identity.validate()) return presentation;
  const std::string request = json::to_text(identity);
  const auto answer = styles::take_style_json(qv_style_app_presentation(request.c_str()));
  if (!answer || !answer->is_object()) return presentation;
  // The two fields are taken independently: an answer with a string displayName and a null
  // iconDataUrl yields a name without an icon.
  if (const auto it = answer->find("displayName"); it != answer->end() && it->is_string())
    presentation.display_name = it->get<std::string>();
  if (const auto it = answer->find("iconDataUrl"); it != answer->end() && it->is_string())
    presentation.icon_data_url = it->get<std::string>();
  return presentation;
}

}  // namespace

std::vector<AppIdentity> style_app_candidates(AppContext& app, const CandidateLimits& limits) {
  settings::DictationSettings document;
  std::vector<std::optional<AppIdentity>> history;
  // Both reads share one handler, so a settings error and a history error reach the caller under
  // the same code.
  try {
    document = settings::dictation_settings(app.store);
    history = app.history_targets->target_applications();
  } catch (const std::exception&) { rethrow_as("STYLE_APPS_READ_FAILED"); }
  std::vector<AppIdentity> candidates;
  // Yields the index of the candidate with this key, or candidates.size() when there is none;
  // callers compare with the size to detect a miss.
  const auto position = [&](const std::string& key) {
    for (std::size_t i = 0; i < candidates.size(); ++i)
      if (candidates[i].stable_key() == key) return i;
    return candidates.size();
  };
  // The limit counts records, not applications. With a limit of 20, twenty records naming three
  // distinct applications give three candidates, and a record without a target still uses up one
  // place.
  const std::size_t newest = std::min(history.size(), limits.history_records);
  for (std::size_t i = 0; i < newest; ++i) {
    const auto& target = history[i];
    if (target && target->validate() && position(target->stable_key()) == candidates.size())
      candidates.push_back(*target);
  }
  // With history A, B and assignments for B and C, the result is A, the assignment's B, then C. A
  // replacement keeps its position, and if two assignments share a key the later one wins. Only an
  // appended identity is validated here.
  for (const auto& assignment : document.app_category_assignments) {
    const std::size_t at = position(assignment.app.stable_key());
    if (at < candidates.size()) candidates[at] = assignment.app;
    else if (assignment.app.validate()) candidates.push_back(assignment.app);
  }
  return candidates;
}

std::vector<AppPresentation> resolve_style_app_presentations(const std::vector<AppIdentity>& apps) {
  std::vector<AppPresentation> presentations;
  presentations.reserve(apps.size());
  for (const auto& identity : apps) presentations.push_back(presentation_of(identity));
  return presentations;
}

void register_style_commands(commands::CommandRegistry& registry) {
  using commands::Call;
  registry.add_sync("list_writing_styles",
                    [](const Call&) -> json::Ordered { return json::encode(styles::builtin_writing_styles()); });
  registry.add_sync("get_selected_style",
                    [](const Call& call) -> json::Ordered { return json::encode(selected_style(call.app().store)); });
  registry.add_sync("select_style", [](const Call& call) -> json::Ordered {
    // The category is decoded first, so when both arguments are bad the error is about the
    // category.
    const auto category = call.arg<std::string>("category");
    const auto variant = call.arg<std::string>("variant");
    select_style(call.app(), category, variant);
    return nullptr;
  });
  registry.add_sync("list_style_app_candidates",
                    [](const Call& call) -> json::Ordered { return json::encode(style_app_candidates(call.app())); });
  registry.add_blocking("resolve_style_app_presentations", [](const Call& call) -> json::Ordered {
    // Decoding stays outside the try, so an argument error keeps its own code and is not turned
    // into "STYLE_APP_PRESENTATION_FAILED".
    const auto apps = call.arg<std::vector<AppIdentity>>("apps");
    try {
      return json::encode(resolve_style_app_presentations(apps));
    } catch (const std::exception&) { rethrow_as("STYLE_APP_PRESENTATION_FAILED"); }
  });
}

}  // namespace quorvel::style_commands
