/*
 * Builds a window around a web view whose behaviour is decided in signal handlers. A navigation
 * reaches on_decide_policy, which asks the caller's function and uses or ignores the decision; new
 * windows, undisplayable responses and downloads are turned down without asking. The caller's data
 * pointer travels to the navigation callbacks in a Navigation record and to the close handler
 * directly.
 */
#include "shell/sign_in_view.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace quorvel::shell {
namespace {

// One per view, made in open_sign_in_window and deleted by GLib together with the signal
// connection.
struct Navigation {
  SignInNavigation navigate;
  SignInRefused refused;
  gpointer data;
};

// TRUE tells WebKit that the decision was made here; FALSE leaves it to WebKit's default handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  const auto& navigation = *static_cast<const Navigation*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // A missing address becomes empty text and is still put to the caller's filter.
      const std::string target = uri ? uri : "";
      if (navigation.navigate(target, navigation.data)) {
        webkit_policy_decision_use(decision);
      } else {
        // The decision is settled first, because the callback after it may take away the window
        // that holds the view.
        webkit_policy_decision_ignore(decision);
        if (navigation.refused) navigation.refused(target, navigation.data);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: webkit_policy_decision_ignore(decision); return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      // What the view cannot show would become a download: refused.
      if (webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision)))
        return FALSE;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default: return FALSE;
  }
}

// No view is handed back, so a script's window.open gets no window.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_download(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

}  // namespace

GtkWidget* open_sign_in_window(const SignInWindowLook& look, const std::string& url, SignInNavigation navigate,
                               SignInRefused refused, SignInDeleted deleted, gpointer data) {
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  g_signal_connect(context, "download-started", G_CALLBACK(on_download), nullptr);
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  // The view holds its own reference; with this one dropped, the context's life no longer depends
  // on this function.
  g_object_unref(context);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  auto* navigation = new Navigation{navigate, refused, data};
  g_signal_connect_data(
      view, "decide-policy", G_CALLBACK(on_decide_policy), navigation,
      [](gpointer owned, GClosure*) { delete static_cast<Navigation*>(owned); }, GConnectFlags{});
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (look.app) gtk_application_add_window(look.app, GTK_WINDOW(window));
  gtk_window_set_title(GTK_WINDOW(window), look.title);
  gtk_window_set_default_size(GTK_WINDOW(window), look.width, look.height);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  if (look.widget_name) gtk_widget_set_name(window, look.widget_name);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(deleted), data);
  gtk_widget_show_all(window);
  // Loading comes last: the handlers are connected by now, so the first navigation is put to the
  // filter too.
  webkit_web_view_load_uri(view, url.c_str());
  return window;
}

}  // namespace quorvel::shell
