// The sign-in windows on a real desktop (Xvfb, openbox, a private session bus): the window
// "wechat-login" shows the page with the sign-in's navigation rule, refuses a navigation to a host the
// rule does not allow, and its page cannot reach the program's command bridge; the Apple sign-in's
// window hands over the navigation to the program's callback scheme as its completion, and a
// cancelled one completes nothing.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "shell/apple_sign_in_window.hpp"
#include "shell/glib_main_thread.hpp"
#include "shell/login_window.hpp"
#include "src/account/sign_in_urls.hpp"
#include "tests/fakes/fake_service.hpp"
#include "tests/fakes/run_sync.hpp"
// X11 last: its macros clash with names above.
#include "tests/support/x11_session.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

// Runs GLib's loop on this thread until `done` holds or the time is up.
bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(LoginWindow, RefusesHostsTheRuleDoesNotAllowAndGivesThePageNoBridge) {
  X11Session session;
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display " << session.display();
  fakes::FakeService pages;  // the QR page's origin and the service's
  fakes::FakeService elsewhere;
  const std::string page =
      "<!doctype html><title>qr</title><script>"
      "const bridge = typeof (window.webkit && window.webkit.messageHandlers &&"
      " window.webkit.messageHandlers.quorvel);"
      "location.href = '" +
      elsewhere.origin() +
      "/refused';"
      "setTimeout(() => { location.href = '" +
      pages.origin() +
      "/v1/auth/wechat/callback?bridge=' + bridge + '&ipc=' + typeof window.ipc; }, 1500);"
      "</script>";
  fakes::Reply html = fakes::Reply::json(200, page);
  html.content_type = "text/html; charset=utf-8";
  pages.script("GET", "/connect/qrconnect", html);

  const account::SignInOrigins origins{pages.origin(), pages.origin(), pages.origin()};
  auto main_thread = std::make_shared<shell::GlibMainThread>();
  auto window = shell::make_gtk_login_window(main_thread, nullptr);
  std::atomic<int> closes = 0;
  std::atomic<bool> opened = false;
  std::atomic<bool> answered = false;
  std::thread caller([&] {
    opened = fakes::run_sync(window->open(
        pages.origin() + "/connect/qrconnect?state=s",
        [origins](const std::string& url) { return account::login_navigation_allowed(url, origins); },
        [&closes] { ++closes; }));
    answered = true;
  });
  ASSERT_TRUE(pump_until([&] { return answered.load(); }));
  caller.join();
  ASSERT_TRUE(opened);

  const auto callback = [&]() -> std::optional<fakes::RecordedRequest> {
    for (const auto& request : pages.requests())
      if (request.path == "/v1/auth/wechat/callback") return request;
    return std::nullopt;
  };
  ASSERT_TRUE(pump_until([&] { return callback().has_value(); })) << "the page never reached the callback";
  EXPECT_EQ(callback()->query, "bridge=undefined&ipc=undefined");
  EXPECT_TRUE(elsewhere.requests().empty()) << "a navigation the rule refuses reached its host";

  // Focus finds the window; destroying it is no close by the user.
  std::atomic<bool> focused = false;
  answered = false;
  std::thread focus([&] {
    focused = fakes::run_sync(window->focus());
    answered = true;
  });
  ASSERT_TRUE(pump_until([&] { return answered.load(); }));
  focus.join();
  EXPECT_TRUE(focused);
  window->destroy();
  pump_until([] { return false; }, 1s);
  EXPECT_EQ(closes, 0);
  answered = false;
  std::thread refocus([&] {
    focused = fakes::run_sync(window->focus());
    answered = true;
  });
  ASSERT_TRUE(pump_until([&] { return answered.load(); }));
  refocus.join();
  EXPECT_FALSE(focused);
  window.reset();
  main_thread->stop();
}

TEST(AppleSignInWindow, TheRedirectToTheCallbackSchemeCompletesTheSessionOnce) {
  X11Session session;
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display " << session.display();
  fakes::FakeService pages;
  const std::string target = "com.halvenmoor.quorvel.macos.auth://apple/callback?state=s&loginSessionId=x";
  fakes::Reply redirect = fakes::Reply::json(302, "");
  redirect.content_type = "text/plain";
  redirect.headers.emplace_back("Location", target);
  pages.script("GET", "/auth/authorize", redirect);
  auto main_thread = std::make_shared<shell::GlibMainThread>();
  auto window = shell::make_gtk_apple_sign_in_window(main_thread, {pages.origin()});
  int completions = 0;
  std::optional<std::string> url;
  std::optional<std::string> error;
  ASSERT_TRUE(window->start("attempt-1", pages.origin() + "/auth/authorize?state=a",
                            [&](std::optional<std::string> got_url, std::optional<std::string> got_error) {
                              ++completions;
                              url = std::move(got_url);
                              error = std::move(got_error);
                            }));
  ASSERT_TRUE(pump_until([&] { return completions > 0; })) << "the callback never arrived";
  EXPECT_EQ(url, target);
  EXPECT_EQ(error, std::nullopt);

  // A second attempt, cancelled before anything loads, completes nothing.
  pages.script("GET", "/auth/authorize", redirect);
  ASSERT_TRUE(window->start("attempt-2", pages.origin() + "/auth/authorize?state=b",
                            [&](std::optional<std::string>, std::optional<std::string>) { ++completions; }));
  window->cancel("attempt-2");
  pump_until([] { return false; }, 3s);
  EXPECT_EQ(completions, 1);
  window.reset();
  main_thread->stop();
}

}  // namespace
}  // namespace quorvel::testing
