#include "src/commands/registry.hpp"

#include <stdexcept>

#include "base/failure.hpp"

namespace quorvel::commands {
namespace {

std::string argument_error(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

// The error value of the failure being handled.
json::Ordered error_value(const std::exception& error) {
  if (const auto* command_error = dynamic_cast<const CommandError*>(&error)) return command_error->value();
  if (dynamic_cast<const Failure*>(&error)) return std::string(error.what());
  return failure_code(error);
}

}  // namespace

CommandError::CommandError(json::Ordered value)
    : std::runtime_error(value.is_string() ? value.get<std::string>() : json::write(value)), value_(std::move(value)) {}

json::Ordered command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

AppContext& Call::app() const {
  if (!app_) throw Failure("INTERNAL");
  return *app_;
}

const json::Value* Call::find(std::string_view key) const noexcept {
  if (!args_.is_object()) return nullptr;
  const auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

void Call::missing(std::string_view key) const {
  throw CommandError(argument_error(
      key, command_, "command " + std::string(command_) + " missing required key " + std::string(key)));
}

void Call::undecodable(std::string_view key, const Failure& reason) const {
  throw CommandError(argument_error(key, command_, reason.detail().empty() ? reason.what() : reason.detail()));
}

void CommandRegistry::add(Command command) {
  if (find(command.name)) throw std::logic_error("command registered twice: " + command.name);
  commands_.push_back(std::move(command));
}

void CommandRegistry::add_sync(std::string name, SyncHandler handler) {
  add({std::move(name), HandlerKind::Sync, std::move(handler), {}});
}

void CommandRegistry::add_blocking(std::string name, SyncHandler handler) {
  add({std::move(name), HandlerKind::AsyncBlocking, std::move(handler), {}});
}

void CommandRegistry::add_async(std::string name, AsyncHandler handler) {
  add({std::move(name), HandlerKind::Async, {}, std::move(handler)});
}

const Command* CommandRegistry::find(std::string_view name) const noexcept {
  for (const auto& command : commands_)
    if (command.name == name) return &command;
  return nullptr;
}

Answer answer_now(const Command& command, const json::Value& args, AppContext* app) {
  if (!command.run) return {false, "INTERNAL"};
  try {
    return {true, command.run(Call(command.name, args, app))};
  } catch (const std::exception& error) {
    return {false, error_value(error)};
  }
}

boost::asio::awaitable<Answer> answer_async(const Command& command, json::Value args, AppContext* app) {
  if (!command.run_async) co_return answer_now(command, args, app);
  Answer answer{false, nullptr};
  try {
    answer = {true, co_await command.run_async(Call(command.name, args, app))};
  } catch (const std::exception& error) {
    answer = {false, error_value(error)};
  }
  co_return answer;
}

}  // namespace quorvel::commands
