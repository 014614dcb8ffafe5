/*
 * Answers the page's requests about recordings, unfinished long dictations and the overlay's
 * position. Starting, stopping and cancelling are handed to the installed dictation, and their
 * unexpected exceptions are logged here. The recovery commands weigh the stored records against
 * the job that is running, which they read under the session mutex. The overlay commands refuse
 * with SESSION_BUSY unless the session could start.
 */
#include "src/app/commands/session_commands.hpp"

#include "base/failure.hpp"
#include "base/log.hpp"
#include "base/mutex.hpp"
#include "native/qv.h"
#include "src/app/app_context.hpp"
#include "src/app/commands/settings_commands.hpp"
#include "src/commands/registry.hpp"
#include "src/long_tasks/rows.hpp"
#include "src/session/session.hpp"
#include "src/settings/store.hpp"

namespace quorvel::session_commands {
namespace {

using commands::Call;

// A start's outcome: null, the start's code, or the command's own code for a job that broke.
json::Ordered start(AppContext& app, session::TargetSource source) {
  try {
    session::StartArgs args;
    args.source = source;
    app.installed_dictation().start_recording_for_session(std::move(args));
    return nullptr;
  } catch (const Failure&) { throw; } catch (const std::exception& error) {
    log::warn("recording_start_command_failure", {}, failure_code(error));
    throw Failure("RECORDING_START_FAILED");
  }
}

// One nonzero position or one segment is enough; only a record with all three at 0 and no segments
// answers false.
bool holds_progress(const long_tasks::Record& record) {
  return record.captured != 0 || record.submitted != 0 || record.confirmed != 0 || !record.segments.empty();
}

json::Ordered list_long_recoveries(AppContext& app) {
  // Held until the function returns, so it spans both the look at the running job and the reading
  // of the records. delete_long_recovery takes it before the session mutex too; keep that order.
  const auto hold = local_data_read(app);
  std::optional<std::string> running;
  {
    // The id is copied out in a short scope, so the session mutex is free again while the store is
    // read.
    session::SessionLock lock(app.session_state.mutex);
    if (app.dictation) {
      const auto& job = app.dictation->controller(lock).job;
      if (job) running = job->id();
    }
  }
  json::Ordered answer = json::Ordered::array();
  for (const auto& record : long_tasks::read_long_tasks(app.store)) {
    // The running job's record is still in use and is left out. Without a job the optional is
    // empty and equals no id, so every record is listed.
    if (record.id == running) continue;
    json::Ordered item = json::Ordered::object();
    item["id"] = record.id;
    item["historyId"] = record.history_id ? json::Ordered(*record.history_id) : json::Ordered(nullptr);
    item["recordingCheckpoint"] = holds_progress(record);
    item["createdAt"] = record.created_at;
    item["phase"] = record.phase;
    // The positions count 32 units to a millisecond: 48000 becomes 1500.
    item["capturedMs"] = record.captured / 32;
    item["submittedMs"] = record.submitted / 32;
    item["confirmedMs"] = record.confirmed / 32;
    item["billingUncertain"] = record.billing_uncertain;
    item["raw"] = record.raw;
    // The outputs are offered as final text only once the delivery has been claimed; before that
    // the page gets null. Outputs A and B are joined with a blank line between them, and a claimed
    // record without outputs gives an empty string, not null.
    if (record.delivery_claimed) {
      std::string joined;
      for (std::size_t i = 0; i < record.text_outputs.size(); ++i) {
        if (i) joined += "\n\n";
        joined += record.text_outputs[i];
      }
      item["finalText"] = joined;
    } else {
      item["finalText"] = nullptr;
    }
    answer.push_back(std::move(item));
  }
  return answer;
}

json::Ordered delete_long_recovery(AppContext& app, const std::string& id) {
  const auto hold = local_data_read(app);
  // Kept through the deletion, so that the answer of the busy check still holds when the record is
  // removed. Without an installed dictation there is nothing to ask and the record is deleted
  // directly.
  session::SessionLock lock(app.session_state.mutex);
  if (app.dictation && app.dictation->controller(lock).busy_for_recovery_delete(lock)) throw Failure("SESSION_BUSY");
  long_tasks::delete_long_task(app.store, id);
  return nullptr;
}

json::Ordered reset_overlay_placement(AppContext& app) {
  // Taken first and kept to the end, as save requires it. The session and shortcut mutexes below
  // are each released before save is called, because save's apply locks both itself; holding
  // either here would make this thread lock it twice.
  MutexLock guard(app.settings_mutex);
  {
    MutexLock lock(app.session_state.mutex);
    if (!app.session_state.controller->can_start()) throw Failure("SESSION_BUSY");
  }
  {
    MutexLock lock(app.shortcut_mutex);
    if (app.shortcuts.capture_registered()) throw Failure("SESSION_BUSY");
  }
  // Read under the settings mutex, so the document carries the current revision that save compares
  // with the stored one.
  settings::DictationSettings document = settings::dictation_settings(app.store);
  document.overlay_placements.clear();
  // Going through save gives the cleared positions a new revision and pushes them to the running
  // overlay.
  settings_commands::save(app, document);
  return nullptr;
}

// The overlay shown in its placement preview. The session lock is let go before the file tasks are
// asked, and an update being installed does not refuse the preview.
json::Ordered preview_overlay_placement(AppContext& app) {
  {
    // Only asks whether a session could start; nothing is reserved for the time of the preview.
    MutexLock lock(app.session_state.mutex);
    if (!app.session_state.controller->can_start()) throw Failure("SESSION_BUSY");
  }
  if (app.file_tasks->busy()) throw Failure("SESSION_BUSY");
  qv_preview_overlay();
  return nullptr;
}

}  // namespace

void register_session_commands(commands::CommandRegistry& registry) {
  registry.add_blocking("start_recording",
                        [](const Call& call) { return start(call.app(), session::TargetSource::CaptureNow); });
  registry.add_blocking("start_recording_from_home",
                        [](const Call& call) { return start(call.app(), session::TargetSource::None); });
  registry.add_blocking("stop_recording", [](const Call& call) -> json::Ordered {
    // Left out by the page, this stays empty and is passed on that way.
    const auto expected = call.optional_arg<std::uint64_t>("expectedSession");
    try {
      call.app().installed_dictation().finalize_recording(expected, std::nullopt);
    } catch (const Failure&) { throw; } catch (const std::exception& error) {
      log::warn("recording_stop_command_failure", {}, failure_code(error));
      throw Failure("RECORDING_STOP_FAILED");
    }
    return nullptr;
  });
  registry.add_blocking("cancel_recording", [](const Call& call) -> json::Ordered {
    try {
      // A failed cancel is only logged, so the page gets null whether or not it succeeded. Looking
      // up the installed dictation is inside the try and treated the same.
      call.app().installed_dictation().cancel_recording_checked(std::nullopt, false);
    } catch (const std::exception& error) { log::warn("recording_cancel_command_failure", {}, failure_code(error)); }
    return nullptr;
  });
  registry.add_sync("list_long_recoveries", [](const Call& call) { return list_long_recoveries(call.app()); });
  registry.add_sync("delete_long_recovery",
                    [](const Call& call) { return delete_long_recovery(call.app(), call.arg<std::string>("id")); });
  registry.add_sync("preview_overlay_placement",
                    [](const Call& call) { return preview_overlay_placement(call.app()); });
  registry.add_sync("reset_overlay_placement", [](const Call& call) { return reset_overlay_placement(call.app()); });
}

}  // namespace quorvel::session_commands
