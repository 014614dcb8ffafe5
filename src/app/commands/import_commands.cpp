/*
 * Translates between the page's JSON and the import operations. Analysis answers a session id, and
 * paging, preview, commit and cancel use that id to reach the same session in `app.imports`.
 * Commands that are given the store, and the analysis, hold the shared local-data guard until
 * their answer is built. The helpers at the top only shape results and change nothing.
 */
#include "src/app/commands/import_commands.hpp"

#include "src/app/app_context.hpp"
#include "src/commands/registry.hpp"
#include "src/import/operations.hpp"
#include "src/import/wire.hpp"

namespace quorvel::import_commands {
namespace {

using commands::Call;
using import::DuplicatePolicy;
using import::ImportTarget;
using import::SessionId;

// The local-data lock, shared, for the whole command; refused while local data is being cleared.
storage::LocalDataReadGuard hold_local_data(AppContext& app) { return storage::local_data_shared(app.local_data_lock); }

// `suggested` runs parallel to `sources`: entry i is the mapping for source i, so it needs at
// least as many entries, and each source pointer must be set. Only the number of rows is answered
// here; rows themselves go out through the paging command.
json::Ordered analysis_json(const import::ImportAnalysis& analysis) {
  json::Ordered sources = json::Ordered::array();
  for (std::size_t i = 0; i < analysis.sources.size(); ++i) {
    const import::ParsedSource& source = *analysis.sources[i];
    json::Ordered item = json::Ordered::object();
    item["id"] = source.id;
    item["name"] = source.name;
    item["columns"] = source.columns;
    item["rowCount"] = source.rows.size();
    item["suggestedMapping"] = json::encode(analysis.suggested[i]);
    sources.push_back(std::move(item));
  }
  json::Ordered out = json::Ordered::object();
  out["sessionId"] = analysis.session_id;
  out["fileName"] = analysis.file_name;
  out["sources"] = std::move(sources);
  return out;
}

json::Ordered page_json(const import::PreviewPage& page) {
  json::Ordered out = json::Ordered::object();
  out["total"] = page.total;
  out["offset"] = page.offset;
  out["rows"] = json::encode(page.rows);
  return out;
}

// Preview and commit receive the same counts but answer them under different keys, so a new count
// has to be added to both helpers.
json::Ordered preview_json(const import::PlanCounts& counts) {
  json::Ordered out = json::Ordered::object();
  out["total"] = counts.total;
  out["newCount"] = counts.new_count;
  out["updateCount"] = counts.update_count;
  out["duplicateCount"] = counts.duplicate_count;
  out["invalidCount"] = counts.invalid_count;
  return out;
}

// Duplicates are reported as skipped and the total is left out. Counts of 3 new, 1 update, 2
// duplicates and 0 invalid answer inserted 3, updated 1, skipped 2, invalid 0.
json::Ordered commit_json(const import::PlanCounts& counts) {
  json::Ordered out = json::Ordered::object();
  out["inserted"] = counts.new_count;
  out["updated"] = counts.update_count;
  out["skipped"] = counts.duplicate_count;
  out["invalid"] = counts.invalid_count;
  return out;
}

// A dismissed dialog is a normal answer with status "cancelled", not a failure. `fileName` and
// `path` are then missing rather than null, so the page must look at `status` first.
json::Ordered saved_json(const import::SavedTemplate& saved) {
  json::Ordered out = json::Ordered::object();
  out["status"] = saved.saved ? "saved" : "cancelled";
  if (saved.saved) {
    out["fileName"] = saved.file_name;
    out["path"] = saved.path;
  }
  return out;
}

}  // namespace

void register_import_commands(commands::CommandRegistry& registry) {
  registry.add_blocking("analyze_import_file", [](const Call& call) -> json::Ordered {
    const auto target = call.arg<ImportTarget>("target");
    // Not const, unlike its neighbours, because it is moved into the analysis below.
    auto file_name = call.arg<std::string>("fileName");
    const auto data = call.arg<std::string>("dataBase64");
    AppContext& app = call.app();
    // The arguments are decoded first, so a malformed call fails before the lock is tried. The
    // named guard lives to the end of the handler; an unnamed temporary would release it at once.
    const auto hold = hold_local_data(app);
    return analysis_json(import::analyze_import_file(app.imports, target, std::move(file_name), data));
  });
  registry.add_sync("list_import_preview_rows", [](const Call& call) -> json::Ordered {
    const auto id = call.arg<SessionId>("sessionId");
    const auto offset = call.arg<std::uint64_t>("offset");
    const auto limit = call.arg<std::uint64_t>("limit");
    // Without a status the empty optional is passed on, leaving the page of rows unfiltered by
    // this handler.
    const auto status = call.optional_arg<import::ImportRowStatus>("status");
    return page_json(call.app().imports.page(id.text, offset, limit, status));
  });
  registry.add_sync("cancel_import_session", [](const Call& call) -> json::Ordered {
    call.app().imports.cancel(call.arg<SessionId>("sessionId").text);
    return nullptr;
  });
  registry.add_blocking("preview_import", [](const Call& call) -> json::Ordered {
    const auto id = call.arg<SessionId>("sessionId");
    const auto source_id = call.arg<std::string>("sourceId");
    const auto mapping = call.arg<import::ImportFieldMapping>("mapping");
    const auto policy = call.arg<DuplicatePolicy>("duplicatePolicy");
    AppContext& app = call.app();
    const auto hold = hold_local_data(app);
    return preview_json(import::preview_import(app.imports, app.store, id.text, source_id, mapping, policy));
  });
  registry.add_blocking("commit_import", [](const Call& call) -> json::Ordered {
    // Commit sends no source or mapping, only the session id and the policy, so those two have to
    // come from what the session already holds.
    const auto id = call.arg<SessionId>("sessionId");
    const auto policy = call.arg<DuplicatePolicy>("duplicatePolicy");
    AppContext& app = call.app();
    const auto hold = hold_local_data(app);
    return commit_json(import::commit_import(app.imports, app.store, id.text, policy));
  });
  registry.add_blocking("save_import_template", [](const Call& call) -> json::Ordered {
    const auto target = call.arg<ImportTarget>("target");
    // Format and language travel as plain text and are not checked here, while the target is
    // decoded to its own type. No guard is taken, as neither the store nor the sessions are
    // involved.
    const auto format = call.arg<std::string>("format");
    const auto language = call.arg<std::string>("uiLanguage");
    return saved_json(import::save_import_template(*call.app().file_picker, target, format, language));
  });
}

}  // namespace quorvel::import_commands
