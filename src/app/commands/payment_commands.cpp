/*
 * Registers a single coroutine command that reads its arguments, awaits the payment step on the
 * app's gateway and encodes the account view it yields, with no error handling of its own.
 */
#include "src/app/commands/payment_commands.hpp"

#include "src/account/payments.hpp"
#include "src/app/app_context.hpp"

namespace quorvel::payment_commands {

void register_payment_commands(commands::CommandRegistry& registry) {
  registry.add_async("account_payment", [](const commands::Call& call) -> boost::asio::awaitable<json::Ordered> {
    const account::AccountView view = co_await account::account_payment(
        call.app().gateway, call.arg<std::string>("action"), call.optional_arg<std::string>("priceCode"));
    co_return account::to_json(view);
  });
}

}  // namespace quorvel::payment_commands
