// The one entry of the page's commands: finds the command by its exact name, runs it by its kind and
// answers once through the reply. Sync commands are decoded, run and answered on the calling thread
// (the shell's main thread) before dispatch returns, one after the other; an async command is one
// detached task on the runtime that owns the call, decodes its arguments, runs (its blocking work on
// the runtime's pool) and answers from the runtime's threads, so a shell marshals the reply where it
// needs it. Nothing waits for such a task or cancels it. Arguments that are not a JSON object carry
// no key. The first answer of the process is logged once ("first_command_answered" with the
// command's name, never its arguments). Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "src/commands/registry.hpp"

namespace quorvel {

struct AppContext;

class CommandDispatcher {
 public:
  using Reply = std::function<void(commands::Answer)>;

  // `registry` and `app` outlive the dispatcher; `executor` runs the async commands.
  CommandDispatcher(const commands::CommandRegistry& registry, AppContext& app, boost::asio::any_io_executor executor);

  // `args_json` is the call's arguments as JSON text (empty: no arguments).
  void dispatch(std::string_view name, std::string_view args_json, Reply reply);

  const commands::CommandRegistry& registry() const noexcept { return registry_; }

 private:
  const commands::CommandRegistry& registry_;
  AppContext& app_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<std::atomic<bool>> first_answered_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace quorvel
