/*
 * Hands the tray items' session work to the blocking pool through submit, which finds the
 * dictation session, runs the step and passes a failure's code to show_error for the Snapshot.
 */
#include "src/app/tray_actions.hpp"

#include <optional>
#include <string>

#include "base/failure.hpp"
#include "base/log.hpp"
#include "src/app/app_context.hpp"
#include "src/app/commands/text_commands.hpp"
#include "src/runtime/blocking_pool.hpp"
#include "src/session/session.hpp"

namespace quorvel {
namespace {

void show_error(AppContext& app, std::string code) {
  MutexLock lock(app.session_state.mutex);
  app.session_state.snapshot.error_code = std::move(code);
  app.session_state.broadcast->emit_locked(app.session_state.snapshot);
}

// Runs `work` on the blocking pool, then `then`; a failure's code goes to the Snapshot.
template <class Work>
void submit(AppContext& app, std::string_view item, Work work, std::function<void()> then = {}) {
  // The queued job keeps only a reference to `app`, which must therefore outlive it.
  runtime::blocking_pool_of(app.executor).submit([&app, item, work = std::move(work), then = std::move(then)] {
    try {
      // Looked up inside the try, so a failure to get the session is reported like a failure of
      // the work itself.
      work(app.installed_dictation());
    } catch (const std::exception& error) {
      log::info("tray_item_failed", {{"item", std::string(item)}}, failure_code(error));
      show_error(app, failure_code(error));
    }
    if (then) then();
  });
}

}  // namespace

bool english_tray_labels(std::string_view ui_language) { return ui_language == "en-US"; }

void tray_capture(AppContext& app, std::function<void()> then) {
  submit(
      app, "capture", [&app](session::DictationSession&) { static_cast<void>(text_commands::begin_text_capture(app)); },
      std::move(then));
}

void tray_insert_ai(AppContext& app) {
  submit(app, "insert-ai", [](session::DictationSession& dictation) {
    std::uint64_t current = 0;
    {
      // Held only to read the number of the current session; the inner scope releases it before
      // the delivery starts.
      session::SessionLock lock(dictation.session_mutex());
      current = dictation.controller(lock).session;
    }
    dictation.deliver_text_preview(current, true);
  });
}

}  // namespace quorvel
