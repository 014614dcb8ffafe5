/*
 * Connects the page's text commands and two native callbacks to the installed dictation session.
 * Handlers mostly decode their arguments, call one session method and turn the outcome into JSON
 * or null. Insertions pass through insertion_answer, which settles the error code the page sees,
 * while copy_result goes directly to the native clipboard call. The native entry points reach the
 * session through run_native_callback, which supplies the application context.
 */
#include "src/app/commands/text_commands.hpp"

#include "base/failure.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "native/qv.h"
#include "src/app/app_context.hpp"
#include "src/app/dictation.hpp"
#include "src/commands/registry.hpp"
#include "src/session/session.hpp"

namespace quorvel::text_commands {
namespace {

namespace asio = boost::asio;
using commands::Call;

// An insertion whose work broke without a code answers as a changed target.
template <class F>
json::Ordered insertion_answer(std::string_view step, F work) {
  // The Failure handler must stand before the general one, so that a code thrown by `work` reaches
  // the page unchanged.
  try {
    work();
    return nullptr;
  } catch (const Failure&) { throw; } catch (const std::exception& error) {
    // The log keeps the code derived from the original exception, since the page is told only
    // "INSERTION_TARGET_CHANGED".
    log::warn("text_insertion_failure", {{"step", step}}, failure_code(error));
    throw Failure("INSERTION_TARGET_CHANGED");
  }
}

// The result card's copy: the text as it is, spaces kept; only a blank text is refused. No lock, no
// shared state.
json::Ordered copy_result(const std::string& result) {
  if (text::is_blank(result)) throw Failure("EMPTY_RESULT");
  // An embedded NUL is refused before c_str() is used, because "ab\0cd" would otherwise be copied
  // as "ab" and reported as a success.
  if (result.find('\0') != std::string::npos || !qv_copy_text(result.c_str())) throw Failure("COPY_FAILED");
  return nullptr;
}

}  // namespace

json::Ordered begin_text_capture(AppContext& app) {
  // Opening the capture stays outside the try: its failure goes to the caller, while a failed
  // event is swallowed because the view is also the return value.
  const json::Ordered view = text_processing::to_json(app.installed_dictation().begin_text_capture_view());
  try {
    app.events->emit(kTextContextEvent, view);
  } catch (const std::exception&) {
    // the page reads the open session with get_text_context
  }
  return view;
}

void register_text_commands(commands::CommandRegistry& registry) {
  registry.add_sync("get_text_context", [](const Call& call) {
    return text_processing::to_json(call.app().installed_dictation().text_context());
  });
  registry.add_sync("begin_text_from_record", [](const Call& call) {
    // Decoded in the order of the keys: `kind` fails first.
    const auto kind = call.arg<std::string>("kind");
    const auto id = call.arg<std::string>("id");
    return text_processing::to_json(call.app().installed_dictation().begin_text_from_record(kind, id));
  });
  // The Call is used only before the co_await. The id and the instruction live in the coroutine
  // frame, but the session is held by reference and must stay alive until the request ends.
  registry.add_async("process_text", [](const Call& call) -> asio::awaitable<json::Ordered> {
    session::DictationSession& session = call.app().installed_dictation();
    const auto id = call.arg<std::uint64_t>("session");
    std::string instruction = call.arg<std::string>("instruction");
    co_return text_processing::to_json(co_await session.process_text_request(id, std::move(instruction)));
  });
  registry.add_sync("cancel_text_processing", [](const Call& call) -> json::Ordered {
    const auto id = call.arg<std::uint64_t>("session");  // an argument error is answered, never swallowed
    // A Failure reaches the page, but any other exception is logged and answered with null. A null
    // answer therefore does not prove that the processing was cancelled.
    try {
      call.app().installed_dictation().cancel_text_processing(id);
    } catch (const Failure&) { throw; } catch (const std::exception& error) {
      log::warn("text_cancel_failure", {}, failure_code(error));
    }
    return nullptr;
  });
  registry.add_blocking("deliver_text_result", [](const Call& call) {
    // Decoded outside insertion_answer, so a bad argument is reported as such and not as a changed
    // target.
    const auto id = call.arg<std::uint64_t>("session");
    return insertion_answer("deliver_text_result",
                            [&] { call.app().installed_dictation().deliver_text_preview(id, false); });
  });
  registry.add_blocking("insert_result", [](const Call& call) {
    const auto text = call.arg<std::string>("text");
    return insertion_answer("insert_result", [&] { call.app().installed_dictation().insert_result(text); });
  });
  registry.add_sync("copy_result", [](const Call& call) { return copy_result(call.arg<std::string>("text")); });
  registry.add_sync("copy_pending_result", [](const Call& call) -> json::Ordered {
    call.app().installed_dictation().copy_pending_result(call.arg<std::uint64_t>("version"));
    return nullptr;
  });
  registry.add_sync("restore_pending_result", [](const Call& call) -> json::Ordered {
    call.app().installed_dictation().restore_pending_result(call.arg<std::uint64_t>("version"));
    return nullptr;
  });
  registry.add_sync("discard_pending_result", [](const Call& call) -> json::Ordered {
    call.app().installed_dictation().discard_pending_result(call.arg<std::uint64_t>("version"));
    return nullptr;
  });
}

}  // namespace quorvel::text_commands

// The three integers are captured by value, so the callback does not depend on this function's
// frame. The action number is passed on uninterpreted.
extern "C" void quorvel_capsule_action(uint64_t id, uint64_t revision, uint8_t action) {
  quorvel::run_native_callback([id, revision, action](quorvel::AppContext& app) {
    app.installed_dictation().capsule_action(id, revision, action);
  });
}

// The task id goes where the page's copy_pending_result passes its "version", so both routes reach
// the same session method.
extern "C" void quorvel_pending_result_copy(uint64_t task_id) {
  quorvel::run_native_callback(
      [task_id](quorvel::AppContext& app) { app.installed_dictation().copy_pending_result(task_id); });
}
