/*
 * Drives the WeChat and Apple sign-ins as coroutines over the account gateway and binds them to
 * named commands. A WeChat start begins a session and shows its validated address; later polls
 * advance the attempt and close the login window once the state is no longer "pending". An Apple
 * attempt can end through its window's callback, through a URL handed to the application, or
 * through its deadline. The first two meet in finish_apple, while the deadline has a task of its
 * own. The attempt id ties each of these endings to the attempt it belongs to.
 */
#include "src/app/commands/sign_in_commands.hpp"

#include "base/failure.hpp"
#include "native/qv.h"
#include "src/account/apple_login.hpp"
#include "src/account/view.hpp"
#include "src/account/wechat_login.hpp"
#include "src/app/account_publishing.hpp"
#include "src/app/app_context.hpp"
#include "src/app/commands/account_commands.hpp"
#include "src/runtime/task.hpp"

namespace quorvel::sign_in_commands {
namespace {

namespace asio = boost::asio;
using commands::Call;

// The native calls receive C strings, which end at the first NUL. Text such as "a\0b" would arrive
// as "a", so callers refuse it before passing c_str().
bool passable(const std::string& text) { return text.find('\0') == std::string::npos; }

asio::awaitable<json::Ordered> start_wechat_login(AppContext& app) {
  const account::WechatLoginSession session = co_await account::begin_wechat_login(app.gateway);
  // A true answer ends the command successfully, before the address is validated or another window
  // is opened. The session has already been begun by then.
  if (co_await app.login_window->focus()) co_return nullptr;
  const account::SignInOrigins origins = account::sign_in_origins(app.gateway);
  const Url url = account::validate_authorization_url(session.authorization_url, origins);
  // The navigation check owns a copy of the origins because the window can call it after this
  // coroutine's frame is gone. Both callbacks need the application context to outlive the window.
  const bool shown = co_await app.login_window->open(
      url.href(), [origins](const std::string& target) { return account::login_navigation_allowed(target, origins); },
      [&app] { account_commands::cancel_sign_in(app); });
  if (!shown) throw Failure("WECHAT_LOGIN_PRESENTATION_FAILED");
  co_return nullptr;
}

asio::awaitable<json::Ordered> open_wechat_login_browser(AppContext& app) {
  const account::WechatLoginSession session = co_await account::begin_wechat_login(app.gateway);
  const Url url = account::validate_authorization_url(session.authorization_url, account::sign_in_origins(app.gateway));
  // The window is destroyed only after the session was obtained and its address validated, so a
  // failure in either step leaves the window as it was.
  app.login_window->destroy();
  const std::string address = url.href();
  if (!passable(address) || !qv_open_url(address.c_str())) throw Failure("WECHAT_LOGIN_BROWSER_FAILED");
  co_return nullptr;
}

asio::awaitable<json::Ordered> poll_wechat_login(AppContext& app) {
  const account::WechatPoll poll = co_await account::poll_wechat_login(app.gateway);
  // The state is read after the poll, and any value but "pending" closes the window. Closing and
  // publishing come before the throw below, so a poll that carries a failure still updates the
  // page. If the poll itself throws, neither step runs.
  if (account::view_of(app.gateway).loginState != "pending") app.login_window->destroy();
  publish_account_state(app);
  if (poll.failure) throw Failure(*poll.failure);
  co_return account::to_json(poll.view);
}

// Completes the attempt on the executor and publishes what changed; the failure is in the view.
void finish_apple(AppContext& app, account::Uuid attempt, std::optional<std::string> url,
                  std::optional<std::string> error) {
  // The strings are moved into the closure because the callback that delivered them can return
  // before the task runs.
  runtime::spawn(app.executor,
                 [&app, attempt, url = std::move(url), error = std::move(error)]() -> asio::awaitable<void> {
                   // Starting from true means an exception still leads to a publish. Only a false
                   // answer from finish_apple_web_login suppresses it.
                   bool publish = true;
                   try {
                     publish = co_await account::finish_apple_web_login(app.gateway, attempt, url, error);
                   } catch (const std::exception&) {
                     // the ending is in the account view
                   }
                   if (publish) publish_account_state(app);
                 });
}

asio::awaitable<json::Ordered> start_apple_login(AppContext& app) {
  // The cancel comes before the new attempt is begun; in the reverse order it would hit the
  // attempt just started.
  account_commands::cancel_sign_in(app);
  const account::AppleStart start = co_await account::begin_apple_web_login(app.gateway);
  const account::Uuid attempt = start.attempt_id;
  // The NUL check short-circuits, so a refused address never reaches the window and counts as not
  // started.
  const bool started =
      passable(start.authorization_url) &&
      app.apple_window->start(attempt.text(), start.authorization_url,
                              [&app, attempt](std::optional<std::string> url, std::optional<std::string> error) {
                                finish_apple(app, attempt, std::move(url), std::move(error));
                              });
  // The gateway already knows the attempt here, so it is ended with the same code the command
  // throws. An exception from that ending is swallowed, which lets the caller still receive
  // "APPLE_LOGIN_UNAVAILABLE".
  if (!started) {
    try {
      static_cast<void>(co_await account::finish_apple_web_login(app.gateway, attempt, std::nullopt,
                                                                 std::string("APPLE_LOGIN_UNAVAILABLE")));
    } catch (const std::exception&) {
      // the view carries the ending
    }
    publish_account_state(app);
    throw Failure("APPLE_LOGIN_UNAVAILABLE");
  }
  publish_account_state(app);
  // The deadline is watched in a separate task so that the command can answer at once. When
  // expire_apple_login returns false, the window is left alone and nothing is published.
  runtime::spawn(app.executor, [&app, attempt, deadline = start.deadline]() -> asio::awaitable<void> {
    if (!co_await account::expire_apple_login(app.gateway, attempt, deadline)) co_return;
    app.apple_window->cancel(attempt.text());
    publish_account_state(app);
  });
  co_return nullptr;
}

}  // namespace

void opened_urls(AppContext& app, const std::vector<std::string>& urls) {
  for (const std::string& url : urls) {
    // A URL without a matching attempt is skipped and the loop goes on, so one batch can mix
    // callbacks with unrelated URLs.
    const auto attempt = account::opened_callback_attempt(app.gateway, url);
    if (!attempt) continue;
    app.apple_window->cancel(attempt->text());
    finish_apple(app, *attempt, url, std::nullopt);
  }
}

void register_sign_in_commands(commands::CommandRegistry& registry) {
  // The sign-in lambdas are not coroutines themselves: they read call.app() immediately and return
  // the task, whose frame then holds the context reference and not the Call.
  registry.add_async("start_wechat_login",
                     [](const Call& call) -> asio::awaitable<json::Ordered> { return start_wechat_login(call.app()); });
  registry.add_async("open_wechat_login_browser", [](const Call& call) -> asio::awaitable<json::Ordered> {
    return open_wechat_login_browser(call.app());
  });
  registry.add_async("poll_wechat_login",
                     [](const Call& call) -> asio::awaitable<json::Ordered> { return poll_wechat_login(call.app()); });
  registry.add_async("start_apple_login",
                     [](const Call& call) -> asio::awaitable<json::Ordered> { return start_apple_login(call.app()); });
  registry.add_sync("cancel_wechat_login", [](const Call& call) -> json::Ordered {
    account_commands::cancel_sign_in(call.app());
    return nullptr;
  });
}

}  // namespace quorvel::sign_in_commands
