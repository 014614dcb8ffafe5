/*
 * Registers two asynchronous commands that query the gateway client and encode its answer; the
 * bootstrap command turns an exception into a structured error, while the model list lets it pass
 * through.
 */
#include "src/app/commands/gateway_commands.hpp"

#include "base/failure.hpp"
#include "src/app/app_context.hpp"
#include "src/gateway/gateway_client.hpp"

namespace quorvel::gateway_commands {

namespace asio = boost::asio;

void register_gateway_commands(commands::CommandRegistry& registry) {
  using commands::Call;
  registry.add_async("get_desktop_bootstrap", [](const Call& call) -> asio::awaitable<json::Ordered> {
    // The client is copied into the coroutine frame, so the request does not depend on `call`
    // while it is suspended.
    const GatewayClient client = call.app().gateway;
    std::optional<BootstrapFailure> failure;
    DesktopBootstrap record;
    try {
      record = co_await client.refresh_bootstrap();
    } catch (const std::exception& error) { failure = BootstrapFailure::from_error(error); }
    if (failure) throw commands::CommandError(failure->to_json());
    co_return json::encode(record);
  });
  registry.add_async("get_asr_models", [](const Call& call) -> asio::awaitable<json::Ordered> {
    const GatewayClient client = call.app().gateway;
    co_return gateway::model_catalogue_json(co_await client.asr_models());
  });
}

}  // namespace quorvel::gateway_commands
