/*
 * Registers a table of command names whose handlers fail with one shared code, giving the page a
 * definite error for each of them. The kind in a row selects the registry call. Sync and blocking
 * rows share one plain handler, and async rows use a coroutine that wraps it.
 */
#include "src/app/commands/unavailable_commands.hpp"

#include "base/failure.hpp"
#include "src/commands/registry.hpp"

namespace quorvel::unavailable_commands {
namespace {

using commands::HandlerKind;

// The name is a view of a string literal, which lives as long as the program; registration makes
// its own std::string from it.
struct Unbuilt {
  std::string_view name;
  HandlerKind kind;
};

// The loop below walks the whole array, so adding or removing a row is all it takes to change what
// is registered.
constexpr Unbuilt kUnbuilt[] = {
    // System permissions.
    {"get_context_permissions", HandlerKind::Sync},
    {"request_context_permission", HandlerKind::Sync},
    {"request_input_monitoring", HandlerKind::AsyncBlocking},
    {"check_system_permissions", HandlerKind::AsyncBlocking},
    {"open_permission_settings", HandlerKind::AsyncBlocking},
    {"request_accessibility", HandlerKind::Sync},
    {"request_microphone", HandlerKind::Sync},
    // Sign-in.
    {"start_apple_login", HandlerKind::Async},
    {"start_wechat_login", HandlerKind::Async},
    {"cancel_wechat_login", HandlerKind::Sync},
    {"open_wechat_login_browser", HandlerKind::Async},
    {"poll_wechat_login", HandlerKind::Async},
    // Diagnostics, application information and updates.
    {"get_app_info", HandlerKind::Sync},
    {"get_client_capabilities", HandlerKind::Sync},
    {"open_logs_directory", HandlerKind::Sync},
    {"copy_diagnostics", HandlerKind::Sync},
    {"export_diagnostics", HandlerKind::Sync},
    {"check_for_updates", HandlerKind::Async},
    {"install_update", HandlerKind::Async},
    // File transcription.
    {"pick_file_transcription_files", HandlerKind::AsyncBlocking},
    {"list_file_transcriptions", HandlerKind::Sync},
    {"validate_file_transcription_config", HandlerKind::Async},
    {"preview_file_transcription_retry", HandlerKind::Async},
    {"submit_file_transcriptions", HandlerKind::AsyncBlocking},
    {"confirm_file_transcription_consent", HandlerKind::Sync},
    {"retry_file_transcription", HandlerKind::Async},
    {"cancel_file_transcription", HandlerKind::Sync},
    {"remove_file_transcription", HandlerKind::Sync},
};

// Has no return statement because it leaves only by throwing; the JSON return type is there to fit
// the handler signature.
json::Ordered unavailable(const commands::Call&) { throw Failure(std::string(kFeatureUnavailable)); }

// The throw happens inside the coroutine body, so the failure surfaces when the task is awaited
// and not when the handler is called.
boost::asio::awaitable<json::Ordered> unavailable_async(const commands::Call& call) { co_return unavailable(call); }

}  // namespace

void register_unavailable_commands(commands::CommandRegistry& registry) {
  for (const auto& [name, kind] : kUnbuilt) {
    // There is no default case: a new HandlerKind needs its own branch here, or its rows would be
    // passed over without being registered.
    switch (kind) {
      case HandlerKind::Sync: registry.add_sync(std::string(name), unavailable); break;
      case HandlerKind::AsyncBlocking: registry.add_blocking(std::string(name), unavailable); break;
      case HandlerKind::Async: registry.add_async(std::string(name), unavailable_async); break;
    }
  }
}

}  // namespace quorvel::unavailable_commands
