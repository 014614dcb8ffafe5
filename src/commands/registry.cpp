#include "src/commands/registry.hpp"

#include <cstring>
#include <stdexcept>

#include "base/failure.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "src/runtime/blocking_pool.hpp"

namespace quorvel::commands {
namespace {

std::string argument_error(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

// Codes whose answer keeps the inner code the failure carries after ": " (a vocabulary entry names
// the field check that refused it). Only an inner code is kept, never other text.
constexpr std::string_view kCodesAnsweredWithInnerCode[] = {"LOCAL_VOCABULARY_INVALID"};

bool is_code(std::string_view text) noexcept {
  if (text.empty() || text.front() < 'A' || text.front() > 'Z') return false;
  for (const char c : text)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// The answer text of a failure: its leading code, or the code and its inner code where that form
// is the answer. A failure whose text does not begin with a code (a library's message raised as
// is) answers "INTERNAL".
std::string answer_text(const Failure& failure) {
  const std::string_view text = failure.what();
  const std::string_view code = leading_code(text);
  if (!is_code(code)) return "INTERNAL";
  if (code.size() == text.size()) return std::string(code);
  const std::string_view detail = text.substr(code.size() + 2);
  for (const auto kept : kCodesAnsweredWithInnerCode)
    if (code == kept && is_code(detail)) return std::string(text);
  return std::string(code);
}

// Every link of the failure's chain as it was raised, outermost first.
std::string chain_text(const std::exception& error) {
  std::string text;
  for (const auto* link : failure_chain(error)) {
    if (!text.empty()) text += "; caused by ";
    text += link->what();
  }
  return text;
}

// The error value of the failure being handled. The page sees codes only: a library's message, a
// path or other detail of the failure goes to one log line here, where it is dropped.
json::Ordered error_value(const std::exception& error, std::string_view command) {
  if (const auto* command_error = dynamic_cast<const CommandError*>(&error)) return command_error->value();
  const auto* failure = dynamic_cast<const Failure*>(&error);
  const std::string answer = failure ? answer_text(*failure) : failure_code(error);
  const std::string detail = chain_text(error);
  if (detail != answer) {
    const std::initializer_list<log::Pair> pairs = {{"command", command}, {"detail", detail}};
    if (failure) log::warn("command_failure_detail", pairs, leading_code(answer));
    else log::error("command_failure_detail", pairs, answer);
  }
  return answer;
}

}  // namespace

CommandError::CommandError(json::Ordered value)
    : std::runtime_error(value.is_string() ? value.get<std::string>() : json::write(value)), value_(std::move(value)) {}

std::string_view kind_name(HandlerKind kind) noexcept {
  switch (kind) {
    case HandlerKind::Sync: return "sync";
    case HandlerKind::Async: return "async";
    case HandlerKind::AsyncBlocking: return "async-blocking";
  }
  return "sync";
}

json::Ordered command_not_found(std::string_view name) { return "Command " + text::to_valid_utf8(name) + " not found"; }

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
  throw CommandError(
      argument_error(key, command_, "command " + std::string(command_) + " missing required key " + std::string(key)));
}

void Call::undecodable(std::string_view key, const Failure& reason) const {
  throw CommandError(argument_error(key, command_, reason.detail().empty() ? reason.what() : reason.detail()));
}

void CommandRegistry::add(Command command) {
  if (command.name.empty() || command.name.size() > kMaxNameLength)
    throw std::logic_error("command name of unsupported length: " + command.name);
  if (find(command.name)) throw std::logic_error("command registered twice: " + command.name);
  by_length_[command.name.size()].push_back(static_cast<std::uint16_t>(commands_.size()));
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
  if (name.empty() || name.size() > kMaxNameLength) return nullptr;
  for (const std::uint16_t index : by_length_[name.size()]) {
    const Command& command = commands_[index];
    if (std::memcmp(command.name.data(), name.data(), name.size()) == 0) return &command;
  }
  return nullptr;
}

Answer answer_now(const Command& command, const json::Value& args, AppContext* app) {
  if (!command.run) return {false, "INTERNAL"};
  try {
    return {true, command.run(Call(command.name, args, app))};
  } catch (const std::exception& error) { return {false, error_value(error, command.name)}; }
}

boost::asio::awaitable<Answer> answer_async(const Command& command, json::Value args, AppContext* app) {
  if (command.kind == HandlerKind::AsyncBlocking)
    co_return co_await runtime::spawn_blocking([&] { return answer_now(command, args, app); });
  if (!command.run_async) co_return answer_now(command, args, app);
  Answer answer{false, nullptr};
  try {
    answer = {true, co_await command.run_async(Call(command.name, args, app))};
  } catch (const std::exception& error) { answer = {false, error_value(error, command.name)}; }
  co_return answer;
}

}  // namespace quorvel::commands
