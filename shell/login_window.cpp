/*
 * Keeps at most one WeChat sign-in window behind an interface that other threads can use: open and
 * focus run their work on the main thread and wait for its answer, while destroy acts at once
 * there or is posted. The shared Window state carries the caller's filter and close callback to
 * the GTK handlers, which get it as their data pointer. A null window in that state means that
 * none is open, whichever way it went.
 */
#include "shell/login_window.hpp"

#include <gtk/gtk.h>

#include "base/log.hpp"
#include "shell/sign_in_view.hpp"

namespace quorvel::shell {
namespace {

constexpr const char* kLabel = "wechat-login";
constexpr const char* kTitle = "阔维 · 微信登录";
constexpr int kWidth = 420;
constexpr int kHeight = 520;

// The open window and its rules, touched on the main thread only.
struct Window {
  GtkApplication* app = nullptr;
  GtkWidget* window = nullptr;
  std::function<bool(const std::string&)> allowed;
  std::function<void()> closed_by_user;

  // Forgets the window first, so that whatever the close runs finds none to destroy.
  void forget() {
    window = nullptr;
    allowed = nullptr;
  }
};

bool navigate(std::string_view uri, gpointer data) {
  const auto& state = *static_cast<const Window*>(data);
  if (state.allowed && state.allowed(std::string(uri))) return true;
  log::info("login_navigation_refused");
  return false;
}

// Takes the callback out before forgetting the window and runs it last, so a destroy() made from
// inside it finds no window, and GTK's own closing is the one that removes it.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto& state = *static_cast<Window*>(data);
  auto closed = std::move(state.closed_by_user);
  state.forget();
  if (closed) closed();
  return FALSE;  // the window goes as any closed window does
}

bool build(Window& state, const std::string& url) {
  state.window =
      open_sign_in_window({kTitle, kWidth, kHeight, kLabel, state.app}, url, navigate, nullptr, on_delete, &state);
  return state.window != nullptr;
}

class GtkLoginWindow final : public LoginWindow {
 public:
  GtkLoginWindow(std::shared_ptr<runtime::MainThread> main_thread, GtkApplication* app)
      : main_thread_(std::move(main_thread)), state_(std::make_shared<Window>()) {
    state_->app = app;
  }

  ~GtkLoginWindow() override {
    // The shell's loop has ended by now; a window left open goes with the process.
    if (main_thread_->is_main_thread()) drop(*state_);
  }

  boost::asio::awaitable<bool> open(std::string url, std::function<bool(const std::string&)> allowed,
                                    std::function<void()> closed_by_user) override {
    co_return co_await main_thread_->run_main([state = state_, url = std::move(url), allowed = std::move(allowed),
                                               closed = std::move(closed_by_user)]() mutable {
      // A second open while the window stands raises it and drops the new url and callbacks; the
      // first call's stay in force.
      if (state->window) {
        gtk_window_present(GTK_WINDOW(state->window));
        return true;
      }
      // Set before the build starts loading, because navigate refuses an address while no filter
      // is set.
      state->allowed = std::move(allowed);
      state->closed_by_user = std::move(closed);
      if (build(*state, url)) return true;
      state->forget();
      return false;
    });
  }

  boost::asio::awaitable<bool> focus() override {
    co_return co_await main_thread_->run_main([state = state_] {
      if (!state->window) return false;
      gtk_window_present(GTK_WINDOW(state->window));
      return true;
    });
  }

  void destroy() override {
    // The posted task holds the shared state, so it can still run after this object is gone.
    if (main_thread_->is_main_thread()) drop(*state_);
    else main_thread_->post_main([state = state_] { drop(*state); });
  }

 private:
  static void drop(Window& state) {
    GtkWidget* window = state.window;
    // The window is forgotten and its callback cleared before the widget goes, so nothing run by
    // the destruction reports a close by the user.
    state.forget();
    state.closed_by_user = nullptr;
    if (window) gtk_widget_destroy(window);
  }

  std::shared_ptr<runtime::MainThread> main_thread_;
  std::shared_ptr<Window> state_;
};

}  // namespace

std::unique_ptr<LoginWindow> make_gtk_login_window(std::shared_ptr<runtime::MainThread> main_thread,
                                                   GtkApplication* app) {
  return std::make_unique<GtkLoginWindow>(std::move(main_thread), app);
}

}  // namespace quorvel::shell
