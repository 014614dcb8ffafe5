// The window of a sign-in page on GTK, shared by the WeChat and Apple sign-ins: a WebKitGTK view in an
// ephemeral web context of its own, with no script message handler, no file access, no developer
// tools, no new windows and no downloads, showing only responses it can display. Every navigation,
// the first included, goes to the caller's `navigate`, which answers whether it proceeds; a refused
// one then goes to `refused`, once the view has been told. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <string_view>

namespace quorvel::shell {

struct SignInWindowLook {
  const char* title;
  int width;
  int height;
  const char* widget_name = nullptr;  // the window's name for tests and themes, if any
  GtkApplication* app = nullptr;      // the application that owns the window besides the main one
};

// A navigation to `uri` proceeds when this answers true.
using SignInNavigation = bool (*)(std::string_view uri, gpointer data);
// After a navigation to `uri` was refused (it may destroy the window).
using SignInRefused = void (*)(std::string_view uri, gpointer data);
// The window's "delete-event" (closed by the user).
using SignInDeleted = gboolean (*)(GtkWidget* window, GdkEvent* event, gpointer data);

// The window, shown and loading `url`; `data` goes to every callback and must outlive the window.
// `refused` may be null.
GtkWidget* open_sign_in_window(const SignInWindowLook& look, const std::string& url, SignInNavigation navigate,
                               SignInRefused refused, SignInDeleted deleted, gpointer data);

}  // namespace quorvel::shell
