/*
 * Runs a registered command to its answer without the window shell. Both entry points parse their
 * JSON text, look the name up in the registry and run the handler on the calling thread; text that
 * is not JSON becomes an error answer instead of an exception.
 */
#include "src/commands/invoke.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/failure.hpp"

namespace quorvel::commands {
namespace {

constexpr std::string_view kRequestInvalid = "INVOKE_REQUEST_INVALID";

Answer run(const Command& command, const json::Value& args, AppContext* app) {
  // AsyncBlocking takes this path too: answer_now calls its handler directly, so the work blocks
  // the caller and needs no pool.
  if (command.kind != HandlerKind::Async) return answer_now(command, args, app);
  boost::asio::io_context loop;
  auto answer = boost::asio::co_spawn(loop, answer_async(command, args, app), boost::asio::use_future);
  // co_spawn only queues the coroutine; run() drives it until no work is left, so the future is
  // ready afterwards. Calling get() first would block this thread forever.
  loop.run();
  return answer.get();
}

Answer run_named(const CommandRegistry& registry, std::string_view name, const json::Value& args, AppContext* app) {
  const Command* command = registry.find(name);
  if (!command) return {false, command_not_found(name)};
  return run(*command, args, app);
}

}  // namespace

Answer invoke(const CommandRegistry& registry, std::string_view name, std::string_view args_text, AppContext* app) {
  json::Value args;
  try {
    // Parsed before the name is looked up, so bad arguments for an unknown name answer the
    // invalid-request error, not the not-found one.
    args = json::parse_last_key_wins(args_text);
  } catch (const Failure&) {
    return {false, std::string(kRequestInvalid)};
  }
  return run_named(registry, name, args, app);
}

std::string answer_line(const CommandRegistry& registry, std::string_view request_line, AppContext* app) {
  // Stands as the answer for each request that never reaches run_named: not JSON, not an object,
  // or "command" absent or not a string.
  Answer answer{false, std::string(kRequestInvalid)};
  try {
    const json::Value request = json::parse_last_key_wins(request_line);
    const auto command = request.is_object() ? request.find("command") : request.end();
    if (command != request.end() && command->is_string()) {
      // Absent arguments become an empty object, while an explicit null is passed on as it is;
      // Call::find finds no key in either.
      const auto args = request.find("args");
      answer = run_named(registry, command->get_ref<const std::string&>(),
                         args == request.end() ? json::Value::object() : *args, app);
    }
  } catch (const Failure&) {
    // the line is not JSON: answered as an invalid request
  }
  json::Ordered line = json::Ordered::object();
  line[answer.ok ? "ok" : "error"] = std::move(answer.value);
  return json::write(line);
}

}  // namespace quorvel::commands
