/*
 * Turns a command name and JSON arguments into an answer, and answers and events into single JSON
 * lines. Both entry points parse their text first and then meet in run_named, which looks the name
 * up and picks where the command runs by its kind. An answer goes back to the caller as a value,
 * while an event is written to the shared stream at once.
 */
#include "src/app/invoke.hpp"

#include "base/failure.hpp"

namespace quorvel::commands {
namespace {

constexpr std::string_view kRequestInvalid = "INVOKE_REQUEST_INVALID";

}  // namespace

void OutputLines::write(std::string_view line) {
  // Held over the text, the line feed and the flush, so that lines from two threads cannot mix.
  MutexLock lock(mutex_);
  out_ << line << '\n' << std::flush;
}

void EventLines::emit(std::string_view event, const json::Ordered& payload) {
  json::Ordered line = json::Ordered::object();
  line["event"] = std::string(event);
  line["payload"] = payload;
  out_->write(json::write(line));
}

std::string command_list(const CommandRegistry& registry) {
  std::string text;
  for (const Command& command : registry.commands()) {
    text += command.name;
    text += ' ';
    text += kind_name(command.kind);
    text += '\n';
  }
  return text;
}

Invoker::Invoker(const CommandRegistry& registry, AppContext* app)
    : registry_(registry), app_(app), runtime_(runtime::RuntimeLimits{.worker_threads = 1}) {}

Answer Invoker::run_named(std::string_view name, const json::Value& args) {
  const Command* command = registry_.find(name);
  if (!command) return {false, command_not_found(name)};
  if (command->kind == HandlerKind::Sync) return answer_now(*command, args, app_);
  // The task holds `args` by reference; blocking on the join keeps the caller's value alive until
  // the task has ended.
  return runtime_.spawn([command, &args, app = app_] { return answer_async(*command, args, app); }).join_blocking();
}

Answer Invoker::invoke(std::string_view name, std::string_view args_text) {
  json::Value args;
  try {
    args = json::parse_last_key_wins(args_text);
  } catch (const Failure&) { return {false, std::string(kRequestInvalid)}; }
  return run_named(name, args);
}

std::string Invoker::answer_line(std::string_view request_line) {
  // Stands unless a command is run: a request such as {"command":5} or [] parses, skips the call
  // and is answered {"error":"INVOKE_REQUEST_INVALID"}.
  Answer answer{false, std::string(kRequestInvalid)};
  try {
    const json::Value request = json::parse_last_key_wins(request_line);
    const auto command = request.is_object() ? request.find("command") : request.end();
    if (command != request.end() && command->is_string()) {
      const auto args = request.find("args");
      answer = run_named(command->get_ref<const std::string&>(), args == request.end() ? json::Value::object() : *args);
    }
  } catch (const Failure&) {
    // the line is not JSON: answered as an invalid request
  }
  json::Ordered line = json::Ordered::object();
  line[answer.ok ? "ok" : "error"] = std::move(answer.value);
  return json::write(line);
}

}  // namespace quorvel::commands
