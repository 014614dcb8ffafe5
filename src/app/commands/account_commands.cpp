/*
 * Registers the account commands and the shared way of cancelling a sign-in. A handler takes the
 * AppContext from its Call, awaits the account layer over the gateway, and for most commands
 * publishes the outcome to the Snapshot before it answers or throws. Failures are first reduced to
 * their code, so the published error and the answered one are the same text.
 */
#include "src/app/commands/account_commands.hpp"

#include "base/failure.hpp"
#include "src/account/avatar.hpp"
#include "src/account/catalogue.hpp"
#include "src/account/runtime.hpp"
#include "src/account/session.hpp"
#include "src/account/summaries.hpp"
#include "src/app/account_publishing.hpp"
#include "src/app/app_context.hpp"

namespace quorvel::account_commands {
namespace {

namespace asio = boost::asio;
using commands::Call;

// Runs an account action; its failure is published as the account error before it is answered.
asio::awaitable<json::Ordered> action(AppContext& app, std::string_view method, std::string_view path) {
  // A running sign-in is ended before the request goes out, so that it cannot complete while the
  // account is being signed out or deleted.
  cancel_sign_in(app);
  std::optional<std::string> failure;
  try {
    co_await account::account_action(app.gateway, method, path);
  } catch (const std::exception& error) { failure = failure_code(error); }
  // The code was kept outside the handler, so publishing and throwing happen here, after the
  // caught exception is gone. The caller gets a new Failure carrying the code alone.
  if (failure) {
    publish_account_error(app, *failure);
    throw Failure(*failure);
  }
  publish_account_state(app);
  co_return nullptr;
}

}  // namespace

void cancel_sign_in(AppContext& app) {
  // The empty id ends whichever Apple attempt runs, so no caller has to know its id.
  app.apple_window->cancel({});
  account::cancel_login(app.gateway);
  app.login_window->destroy();
}

void register_account_commands(commands::CommandRegistry& registry) {
  registry.add_sync("get_account_state",
                    [](const Call& call) { return account::to_json(account::view_of(call.app().gateway)); });

  registry.add_async("refresh_account", [](const Call& call) -> asio::awaitable<json::Ordered> {
    AppContext& app = call.app();
    // A signed-in account only has its details fetched again; any other state tries to restore the
    // account first. If either throws, nothing is published and the failure goes straight to the
    // caller.
    if (account::view_of(app.gateway).authState == "signedIn") co_await account::refresh_account_details(app.gateway);
    else co_await account::restore_account(app.gateway);
    publish_account_state(app);
    co_return account::to_json(account::view_of(app.gateway));
  });

  registry.add_async("logout_account", [](const Call& call) -> asio::awaitable<json::Ordered> {
    AppContext& app = call.app();
    cancel_sign_in(app);
    std::optional<std::string> failure;
    try {
      co_await account::logout(app.gateway);
    } catch (const std::exception& error) { failure = failure_code(error); }
    // Published whether or not the logout failed, because the local account state may have changed
    // either way. This also clears the Snapshot's error code, so a failed logout reaches the
    // caller only through the throw below.
    publish_account_state(app);
    if (failure) throw Failure(*failure);
    co_return nullptr;
  });

  registry.add_async("logout_all", [](const Call& call) -> asio::awaitable<json::Ordered> {
    // The coroutine keeps only views of the method and path; string literals outlive its
    // suspensions, which a temporary string would not.
    return action(call.app(), "POST", "/v1/auth/logout-all");
  });
  registry.add_async("delete_account", [](const Call& call) -> asio::awaitable<json::Ordered> {
    return action(call.app(), "DELETE", "/v1/me");
  });

  registry.add_async("get_commercial_summary", [](const Call& call) -> asio::awaitable<json::Ordered> {
    AppContext& app = call.app();
    std::optional<std::string> failure;
    json::Ordered answer;
    try {
      answer = account::to_json(co_await account::commercial_summary(app.gateway));
    } catch (const std::exception& error) { failure = failure_code(error); }
    // Only a failure touches the Snapshot here; a summary that arrives is answered without
    // publishing anything.
    if (failure) {
      publish_account_error(app, *failure);
      throw Failure(*failure);
    }
    co_return answer;
  });

  registry.add_async("get_membership_catalog", [](const Call& call) -> asio::awaitable<json::Ordered> {
    co_return account::to_json(co_await account::membership_catalog(call.app().gateway));
  });

  registry.add_async("get_account_avatar", [](const Call& call) -> asio::awaitable<json::Ordered> {
    // No avatar is an ordinary answer, null, and not a failure.
    const auto data_url = co_await account::get_account_avatar(call.app().gateway);
    co_return data_url ? json::Ordered(*data_url) : json::Ordered(nullptr);
  });
}

}  // namespace quorvel::account_commands
