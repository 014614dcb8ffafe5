// The WeChat sign-in's window on GTK: "wechat-login", a WebKitGTK view of the QR-login page in an
// ephemeral web context of its own, with no script message handler (no command bridge), no scheme of
// the application's, no file access, no new windows and no downloads; every navigation, the first
// included, is asked of the sign-in's filter and refused unless it allows it. Closing the window by
// the user runs the sign-in's cancel; destroying it does not. The window lives on the main thread.
#pragma once

#include <memory>

#include "src/app/login_window.hpp"
#include "src/runtime/main_thread.hpp"

typedef struct _GtkApplication GtkApplication;

namespace quorvel::shell {

// `app` owns the window besides the main one (it may be null: the window is then alone).
std::unique_ptr<LoginWindow> make_gtk_login_window(std::shared_ptr<runtime::MainThread> main_thread,
                                                   GtkApplication* app);

}  // namespace quorvel::shell
