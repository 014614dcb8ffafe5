/*
 * Copies the published account's sign-in flag and display name, with an error code or none, into
 * the shared Snapshot and emits it. Writing and emitting share one hold of the session-state
 * mutex, so no other holder can change the Snapshot in between.
 */
#include "src/app/account_publishing.hpp"

#include <optional>

#include "src/account/runtime.hpp"
#include "src/app/app_context.hpp"

namespace quorvel {
namespace {

void publish(AppContext& app, std::optional<std::string> error_code) {
  MutexLock lock(app.session_state.mutex);
  Snapshot& snapshot = app.session_state.snapshot;
  const account::PublishedAccount account = account::published_account(app.gateway);
  snapshot.account_signed_in = account.signed_in;
  snapshot.account_display_name = account.display_name;
  snapshot.error_code = std::move(error_code);
  app.session_state.broadcast->emit_locked(snapshot);
}

}  // namespace

void publish_account_state(AppContext& app) { publish(app, std::nullopt); }

void publish_account_error(AppContext& app, std::string code) { publish(app, std::move(code)); }

}  // namespace quorvel
