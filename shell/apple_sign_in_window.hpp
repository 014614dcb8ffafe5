// The Apple sign-in's web authentication on GTK: one window at a time with a WebKitGTK view on an
// ephemeral web context of its own (no cookies or site data kept, no script message handler, no
// scheme of the application's, no downloads, no new windows). Web pages load as they ask (https,
// or the build's own page origins); a navigation to the callback scheme ends the session with that
// URL instead of loading it; closing the window ends it "APPLE_LOGIN_CANCELLED". Lives on the main
// thread; start and cancel only post their work there.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "src/app/apple_sign_in_window.hpp"
#include "src/runtime/main_thread.hpp"

namespace quorvel::shell {

// `page_origins`: origins whose plain-http pages the window also loads (a loopback build's).
std::unique_ptr<AppleSignInWindow> make_gtk_apple_sign_in_window(std::shared_ptr<runtime::MainThread> main_thread,
                                                                 std::vector<std::string> page_origins);

}  // namespace quorvel::shell
