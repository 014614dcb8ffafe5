/*
 * Turns a named call with JSON text into one answer. Both kinds of command share the argument
 * reader, which sends the error itself when the text does not parse, so a caller that gets nothing
 * back stops without replying again. The wrapped reply is built first and carries the first-answer
 * log through each path, the unknown name included.
 */
#include "src/app/dispatcher.hpp"

#include <optional>
#include <string>

#include "base/failure.hpp"
#include "base/log.hpp"
#include "src/runtime/task.hpp"

namespace quorvel {
namespace {

// The arguments as a tree, or the shell's own answer when their text is not JSON (a shell always
// hands over JSON; this is a guard, not a path of the page).
std::optional<json::Value> read_arguments(std::string_view name, std::string_view args_json,
                                          const CommandDispatcher::Reply& reply) {
  try {
    return json::parse_last_key_wins(args_json.empty() ? std::string_view("{}") : args_json);
  } catch (const Failure& failure) {
    reply({false, "invalid args for command `" + std::string(name) + "`: " + std::string(failure.detail())});
    return std::nullopt;
  }
}

}  // namespace

CommandDispatcher::CommandDispatcher(const commands::CommandRegistry& registry, AppContext& app,
                                     boost::asio::any_io_executor executor)
    : registry_(registry), app_(app), executor_(std::move(executor)) {}

void CommandDispatcher::dispatch(std::string_view name, std::string_view args_json, Reply page_reply) {
  Reply reply = [first = first_answered_, name = std::string(name),
                 page_reply = std::move(page_reply)](commands::Answer answer) {
    // The exchange sets the flag and returns its former value in one step, so when two answers
    // arrive together on different threads just one of them logs.
    if (!first->exchange(true))
      log::info("first_command_answered", {{"command", name}, {"ok", answer.ok ? "true" : "false"}});
    page_reply(std::move(answer));
  };
  const commands::Command* command = registry_.find(name);
  if (!command) {
    reply({false, commands::command_not_found(name)});
    return;
  }
  if (command->kind == commands::HandlerKind::Sync) {
    if (const auto args = read_arguments(command->name, args_json, reply))
      reply(commands::answer_now(*command, *args, &app_));
    return;
  }
  // The task can outlive this call, so it owns a copy of the argument text and holds the
  // application's address instead of `this`. The command pointer leads into the registry, whose
  // entry must stay in place until the task ends.
  runtime::spawn(executor_,
                 [command, args_json = std::string(args_json), app = &app_,
                  reply = std::move(reply)]() mutable -> boost::asio::awaitable<void> {
                   auto args = read_arguments(command->name, args_json, reply);
                   if (!args) co_return;
                   reply(co_await commands::answer_async(*command, std::move(*args), app));
                 });
}

}  // namespace quorvel
