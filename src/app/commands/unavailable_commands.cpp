#include "src/app/commands/unavailable_commands.hpp"

#include "base/failure.hpp"
#include "src/commands/registry.hpp"

namespace quorvel::unavailable_commands {
namespace {

using commands::HandlerKind;

struct Unbuilt {
  std::string_view name;
  HandlerKind kind;
};

constexpr Unbuilt kUnbuilt[] = {
    // Onboarding.
    {"get_onboarding_state", HandlerKind::Sync},
    {"start_onboarding_test", HandlerKind::AsyncBlocking},
    {"enter_onboarding_input", HandlerKind::Sync},
    {"set_onboarding_input_mode", HandlerKind::Sync},
    {"leave_onboarding_input", HandlerKind::Sync},
    {"cancel_onboarding_test", HandlerKind::Sync},
    {"complete_onboarding_test", HandlerKind::AsyncBlocking},
    {"dismiss_onboarding_test", HandlerKind::Sync},
};

json::Ordered unavailable(const commands::Call&) { throw Failure(std::string(kFeatureUnavailable)); }

boost::asio::awaitable<json::Ordered> unavailable_async(const commands::Call& call) { co_return unavailable(call); }

}  // namespace

void register_unavailable_commands(commands::CommandRegistry& registry) {
  for (const auto& [name, kind] : kUnbuilt) {
    switch (kind) {
      case HandlerKind::Sync: registry.add_sync(std::string(name), unavailable); break;
      case HandlerKind::AsyncBlocking: registry.add_blocking(std::string(name), unavailable); break;
      case HandlerKind::Async: registry.add_async(std::string(name), unavailable_async); break;
    }
  }
}

}  // namespace quorvel::unavailable_commands
