/*
 * Serves the history list, the deletion of a record, the switch that turns history on or off, and
 * the opening of the recordings folder. The switch is one row of `local_settings`, read by the
 * getter and written by the setter; turning it off also discards recordings of unfinished records
 * after the new value is committed. Deletion holds the local-data guard and the session mutex
 * throughout, while the store lock is taken only for short reads.
 */
#include "src/app/commands/history_commands.hpp"

#include <sys/stat.h>

#include "base/failure.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "native/qv.h"
#include "src/app/app_context.hpp"
#include "src/history/storage.hpp"
#include "src/long_tasks/rows.hpp"

namespace quorvel::history_commands {
namespace {

using commands::Call;

// The upsert depends on `key` being unique in `local_settings`; the first write inserts the row
// and later ones replace its value.
constexpr std::string_view kSetEnabled =
    "INSERT INTO local_settings(key,value) VALUES('history_enabled',?1)\n"
    "             ON CONFLICT(key) DO UPDATE SET value=excluded.value";

json::Ordered list_history(AppContext& app) {
  json::Ordered answer = json::Ordered::array();
  for (auto& record : history::list_history(app.store)) {
    // If the page cannot be given access to the audio file, only the path is dropped from the
    // answer; the record is still listed.
    if (record.audio_path && !app.asset_scope->allow_file(*record.audio_path)) {
      log::warn("history_audio_scope_failure", {{"stage", "history_list"}}, kScopeFailed);
      record.audio_path.reset();
    }
    answer.push_back(history::to_json(record));
  }
  return answer;
}

bool holds_progress(const long_tasks::Record& record) {
  return record.captured != 0 || record.submitted != 0 || record.confirmed != 0 || !record.segments.empty();
}

void delete_history(AppContext& app, const std::string& id) {
  const auto hold = local_data_read(app);
  MutexLock session(app.session_state.mutex);
  // Checked under the session mutex, which stays held to the end, so the record cannot become the
  // running one halfway through the deletion.
  if (app.session_state.controller->running_history_id() == id) throw Failure("SESSION_BUSY");

  app.file_tasks->delete_history_tasks(id);

  // Must be read before the record is deleted below, since afterwards it would look absent in
  // every case.
  bool absent_or_recorded = false;
  {
    const auto locked = app.store.lock();
    const auto record = history::read_record(locked, id);
    absent_or_recorded = !record || record->recording.has_value();
  }
  std::vector<std::string> linked;
  for (const auto& journal : long_tasks::read_long_tasks(app.store))
    if (journal.history_id == id && holds_progress(journal)) linked.push_back(journal.id);

  history::delete_history(app.store, id);
  // A journal goes too only when it is the single match. With two linked journals holding progress
  // the size is 2 and both stay; a record present without a recording also keeps its journal.
  if (absent_or_recorded && linked.size() == 1) long_tasks::delete_long_task(app.store, linked.front());
}

bool history_enabled(AppContext& app) {
  const auto locked = app.store.lock();
  auto query = locked.db().prepare("SELECT value FROM local_settings WHERE key='history_enabled'");
  // A missing row means enabled; only a stored 0 turns history off.
  return !query.step() || query.column_int(0) != 0;
}

void set_history_enabled(AppContext& app, bool enabled) {
  {
    const auto locked = app.store.lock();
    storage::Transaction transaction(locked.db());
    locked.db().prepare(kSetEnabled).bind(1, std::int64_t{enabled ? 1 : 0}).run();
    // The epoch is raised in the same transaction as the flag, so neither is stored without the
    // other.
    if (!enabled) history::raise_epoch(locked);
    transaction.commit();
  }
  if (enabled) return;

  std::vector<history::HistoryRecord> records;
  // The flag is already committed, so a coded failure to list ends the clean-up but not the
  // command.
  try {
    records = history::list_history(app.store);
  } catch (const Failure& failure) {
    log::warn("history_cleanup_list_failure", {}, failure.code());
    return;
  }
  for (const auto& record : records) {
    if (!record.recording) continue;
    const std::string& phase = record.recording->phase;
    if (phase != history::phase::kAsr && phase != history::phase::kText) continue;
    // Each record is tried by itself: one that fails is logged and the loop goes on to the next.
    try {
      history::discard_recording(app.store, record.id, record.recording->attempt_id, false);
    } catch (const std::exception&) { log::warn("history_cleanup_failure", {}, "LOCAL_HISTORY_AUDIO_DELETE_FAILED"); }
  }
}

void open_recordings_directory(AppContext& app) {
  const std::filesystem::path& folder = app.store.history_audio_dir();
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  // The mode is set on an existing folder as well, leaving access to its owner alone.
  if (error || ::chmod(folder.c_str(), 0700) != 0) throw Failure("RECORDINGS_DIRECTORY_UNAVAILABLE");
  const std::string& text = folder.native();
  // The native calls take a C string, which an embedded NUL would cut short to a different path.
  const bool passable = text::valid_utf8(text) && text.find('\0') == std::string::npos;
  // The result is ignored on purpose: a failed backup exclusion does not keep the folder from
  // opening.
  if (passable) (void)qv_exclude_from_backup(text.c_str());
  if (!passable || !qv_reveal_path(text.c_str())) throw Failure("RECORDINGS_DIRECTORY_OPEN_FAILED");
}

}  // namespace

void register_history_commands(commands::CommandRegistry& registry) {
  registry.add_sync("list_history", [](const Call& call) { return list_history(call.app()); });
  registry.add_sync("delete_history", [](const Call& call) -> json::Ordered {
    const auto id = call.arg<std::string>("id");
    delete_history(call.app(), id);
    return nullptr;
  });
  registry.add_sync("get_history_enabled",
                    [](const Call& call) -> json::Ordered { return history_enabled(call.app()); });
  registry.add_sync("set_history_enabled", [](const Call& call) -> json::Ordered {
    const bool enabled = call.arg<bool>("enabled");
    set_history_enabled(call.app(), enabled);
    return nullptr;
  });
  registry.add_sync("open_recordings_directory", [](const Call& call) -> json::Ordered {
    open_recordings_directory(call.app());
    return nullptr;
  });
}

}  // namespace quorvel::history_commands
