// Small X11 window queries shared by the desktop and the capture desktop. The caller holds the
// display's lock; any thread.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>

namespace quorvel::native::x11 {

// The process that owns `window`: from the X-Resource extension, else its _NET_WM_PID (`net_wm_pid`
// is that atom); 0 when neither answers.
std::int32_t window_pid(Display* display, Window window, Atom net_wm_pid);

// Makes Xlib thread-safe and installs error handlers that record protocol errors instead of ending
// the process (once per process; before the first display is opened).
void install_x11_error_handlers();

}  // namespace quorvel::native::x11
