/*
 * Runs an action on a history record through the installed dictation and cancels such a run by its
 * session number. A run may be passed on to the file tasks, so a cancel asks them first and turns
 * to the dictation only when they do not claim the number.
 */
#include "src/app/commands/history_action_commands.hpp"

#include "base/failure.hpp"
#include "base/log.hpp"
#include "src/app/app_context.hpp"
#include "src/commands/registry.hpp"
#include "src/history/actions.hpp"
#include "src/session/session.hpp"

namespace quorvel::history_action_commands {
namespace {

using commands::Call;

std::uint64_t run_history_action(AppContext& app, const std::string& id, history::HistoryAction action,
                                 bool billing_confirmed) {
  // The callback gives the dictation a way to queue the record as a file task without knowing the
  // queue itself.
  return app.installed_dictation().run_history_action(
      id, action, billing_confirmed,
      [&app](const history::HistoryRecord& record, const settings::DictationSettings& settings,
             const std::vector<personalization::VocabularyEvidence>& vocabulary,
             bool billing) { return app.file_tasks->enqueue_history(record, settings, vocabulary, billing); });
}

void cancel_history_action(AppContext& app, std::uint64_t session) {
  try {
    if (app.file_tasks->cancel_history_session(session)) return;
  } catch (const std::exception& error) {
    // A throw is logged and treated like an unclaimed number, so the cancel still reaches the
    // dictation below.
    log::warn("history_action_cancel_failure", {{"stage", "file_task"}}, failure_code(error));
  }
  app.installed_dictation().cancel_history_action(session);
}

}  // namespace

void register_history_action_commands(commands::CommandRegistry& registry) {
  registry.add_sync("run_history_action", [](const Call& call) -> json::Ordered {
    const auto id = call.arg<std::string>("id");
    const auto action = call.arg<history::HistoryAction>("operation");
    // An absent confirmation counts as not confirmed.
    const bool billing = call.optional_arg<bool>("billingConfirmed").value_or(false);
    return run_history_action(call.app(), id, action, billing);
  });
  registry.add_sync("cancel_history_action", [](const Call& call) -> json::Ordered {
    const auto session = call.arg<std::uint64_t>("session");
    // A failed cancel is only logged and the page still gets null. Decoding `session` stays
    // outside the try, so a bad argument is still reported.
    try {
      cancel_history_action(call.app(), session);
    } catch (const std::exception& error) {
      log::warn("history_action_cancel_failure", {{"stage", "session"}}, failure_code(error));
    }
    return nullptr;
  });
}

}  // namespace quorvel::history_action_commands
