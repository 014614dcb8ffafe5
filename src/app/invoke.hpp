// Running registered commands outside the window shell, for the developer tool quorvel-invoke and
// the integration tests: one call by name, or one request line {"command":NAME,"args":{...}}
// answered by one line {"ok":VALUE} or {"error":VALUE}; the page's events as lines
// {"event":NAME,"payload":VALUE} among them. Sync commands run on the calling thread; the others as
// tasks on the invoker's own runtime (blocking work on its pool), each awaited before the next call.
// Use one Invoker from one thread at a time; OutputLines and EventLines are thread-safe.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "base/mutex.hpp"
#include "src/app/event_sink.hpp"
#include "src/commands/registry.hpp"
#include "src/runtime/runtime.hpp"

namespace quorvel::commands {

// Whole lines to one stream, from any thread, each flushed as it is written.
class OutputLines {
 public:
  explicit OutputLines(std::ostream& out) : out_(out) {}
  void write(std::string_view line);

 private:
  Mutex mutex_;
  std::ostream& out_ QV_GUARDED_BY(mutex_);
};

// The page's events as lines {"event":NAME,"payload":VALUE}, in the order they are emitted. A
// payload that cannot be written as JSON fails the emit.
class EventLines final : public EventSink {
 public:
  explicit EventLines(std::shared_ptr<OutputLines> out) : out_(std::move(out)) {}
  void emit(std::string_view event, const json::Ordered& payload) override;

 private:
  std::shared_ptr<OutputLines> out_;
};

// The registry's commands, one line each: the name and its kind (kind_name), in registration order.
std::string command_list(const CommandRegistry& registry);

class Invoker {
 public:
  Invoker(const CommandRegistry& registry, AppContext* app);

  // The answer of the command `name` with the arguments as JSON text; unknown names get the shell's
  // not-found error, and arguments that are not JSON the error "INVOKE_REQUEST_INVALID".
  Answer invoke(std::string_view name, std::string_view args_text);

  // The answer line of one request line (without its line feed).
  std::string answer_line(std::string_view request_line);

 private:
  Answer run_named(std::string_view name, const json::Value& args);

  const CommandRegistry& registry_;
  AppContext* app_;
  runtime::Runtime runtime_;
};

}  // namespace quorvel::commands
