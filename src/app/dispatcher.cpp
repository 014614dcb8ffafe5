#include "src/app/dispatcher.hpp"

#include <string>

#include "base/failure.hpp"
#include "base/log.hpp"
#include "src/runtime/task.hpp"

namespace quorvel {
namespace {

// The shell's own answer to arguments that are not a JSON object (the page always sends one).
json::Ordered arguments_not_an_object(std::string_view name) {
  return "invalid args for command `" + std::string(name) + "`: the arguments are not a JSON object";
}

}  // namespace

CommandDispatcher::CommandDispatcher(const commands::CommandRegistry& registry, AppContext& app,
                                     boost::asio::any_io_executor executor)
    : registry_(registry), app_(app), executor_(std::move(executor)) {}

void CommandDispatcher::dispatch(std::string_view name, std::string_view args_json, Reply page_reply) {
  Reply reply = [first = first_answered_, name = std::string(name),
                 page_reply = std::move(page_reply)](commands::Answer answer) {
    if (!first->exchange(true))
      log::info("first_command_answered", {{"command", name}, {"ok", answer.ok ? "true" : "false"}});
    page_reply(std::move(answer));
  };
  const commands::Command* command = registry_.find(name);
  if (!command) {
    reply({false, commands::command_not_found(name)});
    return;
  }
  json::Value args;
  try {
    args = json::parse_last_key_wins(args_json.empty() ? std::string_view("{}") : args_json);
  } catch (const Failure&) { args = nullptr; }
  if (!args.is_object()) {
    reply({false, arguments_not_an_object(name)});
    return;
  }
  if (command->kind == commands::HandlerKind::Sync) {
    reply(commands::answer_now(*command, args, &app_));
    return;
  }
  runtime::spawn(executor_,
                 [command, args = std::move(args), app = &app_,
                  reply = std::move(reply)]() mutable -> boost::asio::awaitable<void> {
                   commands::Answer answer = co_await commands::answer_async(*command, std::move(args), app);
                   reply(std::move(answer));
                 });
}

}  // namespace quorvel
