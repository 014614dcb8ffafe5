/*
 * Registers the commands that turn permission queries and requests into JSON answers. The context
 * commands answer two flags built here, while the snapshot, check and request commands go through
 * the session's encoder. Commands on the blocking pool log an unexpected exception and answer a
 * fixed code in its place; the synchronous ones let exceptions pass as they come.
 */
#include "src/app/commands/permission_commands.hpp"

#include "base/failure.hpp"
#include "base/log.hpp"
#include "src/app/app_context.hpp"
#include "src/app/permissions.hpp"

namespace quorvel::permission_commands {
namespace {

using commands::Call;

json::Ordered permissions_json(const reference_context::Permissions& permissions) {
  json::Ordered out = json::Ordered::object();
  out["accessibility"] = permissions.accessibility;
  out["screenRecording"] = permissions.screen_recording;
  return out;
}

// Blocking work that ends without a result answers the check's own code; the codes of the work pass.
template <class Work>
json::Ordered checked(std::string_view command, Work work) {
  // The encoding sits inside the try with the work, so an exception from either is handled alike.
  // The Failure handler has to come first, or the general one could swallow its code.
  try {
    return session::to_json(work());
  } catch (const Failure&) { throw; } catch (const std::exception& error) {
    log::warn("permission_check_failed", {{"command", std::string(command)}}, failure_code(error));
    throw Failure("PERMISSION_CHECK_FAILED");
  }
}

}  // namespace

void register_permission_commands(commands::CommandRegistry& registry) {
  registry.add_sync("get_context_permissions", [](const Call& call) -> json::Ordered {
    return permissions_json(system_permissions::context_permissions(call.app()));
  });
  registry.add_sync("request_context_permission", [](const Call& call) -> json::Ordered {
    const auto source = call.arg<std::string>("source");
    return permissions_json(system_permissions::request_context_permission(call.app(), source));
  });
  registry.add_sync("get_mac_snapshot", [](const Call& call) -> json::Ordered {
    return session::to_json(system_permissions::current_snapshot(call.app()));
  });
  registry.add_blocking("check_system_permissions", [](const Call& call) -> json::Ordered {
    // Capturing the call by reference works because checked runs the lambda before it returns.
    return checked(call.command(), [&] { return system_permissions::check(call.app()); });
  });
  registry.add_blocking("request_input_monitoring", [](const Call& call) -> json::Ordered {
    return checked(call.command(), [&] { return system_permissions::request_input_monitoring(call.app()); });
  });
  registry.add_blocking("open_permission_settings", [](const Call& call) -> json::Ordered {
    // The source is turned into a pane before the try, so an error about the argument keeps its
    // own code and only a failure to open the settings is renamed below.
    const std::int32_t pane = system_permissions::settings_pane(call.arg<std::string>("source"));
    try {
      // Unlike in checked, there is no separate handler that lets a Failure through.
      system_permissions::open_settings(call.app(), pane);
    } catch (const std::exception& error) {
      log::warn("permission_settings_open_failed", {{"pane", std::to_string(pane)}}, failure_code(error));
      throw Failure("PERMISSION_SETTINGS_OPEN_FAILED");
    }
    return nullptr;
  });
  registry.add_sync("request_accessibility", [](const Call& call) -> json::Ordered {
    return session::to_json(system_permissions::request_accessibility(call.app()));
  });
  registry.add_sync("request_microphone", [](const Call& call) -> json::Ordered {
    return session::to_json(system_permissions::request_microphone(call.app()));
  });
}

}  // namespace quorvel::permission_commands
