// Running registered commands outside the window shell, for the developer tool quorvel-invoke and
// the integration tests: one call by name, or one request line {"command":NAME,"args":{...}}
// answered by one line {"ok":VALUE} or {"error":VALUE}. Sync commands run on the calling thread;
// the others as tasks on the invoker's own runtime (blocking work on its pool), each awaited before
// the next call. Use one Invoker from one thread at a time.
#pragma once

#include <string>
#include <string_view>

#include "src/commands/registry.hpp"
#include "src/runtime/runtime.hpp"

namespace quorvel::commands {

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
