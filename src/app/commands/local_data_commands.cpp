/*
 * Runs the clearing of local data as a blocking command, passing coded failures through unchanged
 * and reducing other exceptions to one code.
 */
#include "src/app/commands/local_data_commands.hpp"

#include "base/failure.hpp"
#include "base/log.hpp"
#include "src/app/local_data_cleanup.hpp"
#include "src/commands/registry.hpp"

namespace quorvel::local_data_cleanup {

void register_local_data_commands(commands::CommandRegistry& registry) {
  registry.add_blocking("clear_local_data", [](const commands::Call& call) {
    try {
      return json::encode(clear_local_data(call.app()));
    } catch (const Failure&) { throw; } catch (const std::exception& error) {
      // The exception's own text goes to the log only; the page sees just the code.
      log::error("local_data_cleanup_failed", {{"reason", error.what()}}, "LOCAL_DATA_CLEANUP_FAILED");
      throw Failure("LOCAL_DATA_CLEANUP_FAILED");
    }
  });
}

}  // namespace quorvel::local_data_cleanup
