#include "shell/login_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/log.hpp"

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

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto& state = *static_cast<Window*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (state.allowed && uri && state.allowed(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        log::info("login_navigation_refused");
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: webkit_policy_decision_ignore(decision); return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      // What the view cannot show would become a download: refused.
      if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    default: return FALSE;
  }
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_download(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto& state = *static_cast<Window*>(data);
  auto closed = std::move(state.closed_by_user);
  state.forget();
  if (closed) closed();
  return FALSE;  // the window goes as any closed window does
}

bool build(Window& state, const std::string& url) {
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  g_signal_connect(context, "download-started", G_CALLBACK(on_download), nullptr);
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  g_object_unref(context);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &state);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window) return false;
  if (state.app) gtk_application_add_window(state.app, GTK_WINDOW(window));
  gtk_window_set_title(GTK_WINDOW(window), kTitle);
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_widget_set_name(window, kLabel);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), &state);
  state.window = window;
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, url.c_str());
  return true;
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
      if (state->window) {
        gtk_window_present(GTK_WINDOW(state->window));
        return true;
      }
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
    if (main_thread_->is_main_thread()) drop(*state_);
    else main_thread_->post_main([state = state_] { drop(*state); });
  }

 private:
  static void drop(Window& state) {
    GtkWidget* window = state.window;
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
