#include "shell/apple_sign_in_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string_view>

namespace quorvel::shell {
namespace {

constexpr std::string_view kCallbackPrefix = "com.halvenmoor.quorvel.macos.auth:";
constexpr const char* kTitle = "阔维 · 通过 Apple 登录";

// The current session, touched on the main thread only.
struct Session {
  std::string attempt_id;
  GtkWidget* window = nullptr;
  AppleSignInWindow::Done done;
};

struct Shared {
  Session current;
  std::vector<std::string> page_origins;
};

// Ends the current session without a completion; the window goes.
void end_current(Shared& shared) {
  GtkWidget* window = shared.current.window;
  shared.current = Session{};
  if (window) gtk_widget_destroy(window);
}

// Ends the current session with its completion.
void complete(Shared& shared, std::optional<std::string> url, std::optional<std::string> error) {
  auto done = std::move(shared.current.done);
  end_current(shared);
  if (done) done(std::move(url), std::move(error));
}

bool loadable(const Shared& shared, std::string_view uri) {
  if (uri.starts_with("https://")) return true;
  for (const std::string& origin : shared.page_origins)
    if (uri.starts_with(origin + "/")) return true;
  return false;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto& shared = *static_cast<Shared*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    if (webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view text = uri ? uri : "";
  if (text.starts_with(kCallbackPrefix)) {
    webkit_policy_decision_ignore(decision);
    complete(shared, std::string(text), std::nullopt);
    return TRUE;
  }
  if (loadable(shared, text)) webkit_policy_decision_use(decision);
  else webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_download(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto& shared = *static_cast<Shared*>(data);
  auto done = std::move(shared.current.done);
  shared.current = Session{};  // the window goes by itself
  if (done) done(std::nullopt, std::string("APPLE_LOGIN_CANCELLED"));
  return FALSE;
}

void open_session(Shared& shared, const std::string& attempt_id, const std::string& url, AppleSignInWindow::Done done) {
  end_current(shared);
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  g_signal_connect(context, "download-started", G_CALLBACK(on_download), nullptr);
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  g_object_unref(context);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &shared);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), kTitle);
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 640);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), &shared);
  shared.current = Session{attempt_id, window, std::move(done)};
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, url.c_str());
}

class GtkAppleSignInWindow final : public AppleSignInWindow {
 public:
  GtkAppleSignInWindow(std::shared_ptr<runtime::MainThread> main_thread, std::vector<std::string> page_origins)
      : main_thread_(std::move(main_thread)), shared_(std::make_shared<Shared>()) {
    shared_->page_origins = std::move(page_origins);
  }
  ~GtkAppleSignInWindow() override {
    if (main_thread_->is_main_thread()) end_current(*shared_);
  }

  bool start(std::string attempt_id, std::string url, Done done) override {
    if (attempt_id.empty() || url.empty()) return false;
    main_thread_->post_main(
        [shared = shared_, attempt_id = std::move(attempt_id), url = std::move(url), done = std::move(done)]() mutable {
          open_session(*shared, attempt_id, url, std::move(done));
        });
    return true;
  }

  void cancel(std::string attempt_id) override {
    main_thread_->post_main([shared = shared_, attempt_id = std::move(attempt_id)] {
      if (!attempt_id.empty() && attempt_id != shared->current.attempt_id) return;
      end_current(*shared);
    });
  }

 private:
  std::shared_ptr<runtime::MainThread> main_thread_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace

std::unique_ptr<AppleSignInWindow> make_gtk_apple_sign_in_window(std::shared_ptr<runtime::MainThread> main_thread,
                                                                 std::vector<std::string> page_origins) {
  return std::make_unique<GtkAppleSignInWindow>(std::move(main_thread), std::move(page_origins));
}

}  // namespace quorvel::shell
