// The real Linux desktop: X11 and AT-SPI. Key events arrive as XInput2 raw events on an event thread
// (no grab, so they keep arriving while another client grabs the keyboard, and they cannot be
// dropped); the hot key is an XGrabKey of every CapsLock/NumLock combination, refused when another
// client (the window manager) holds it, and so are the shortcut chords it is given to hold (whose key
// events, while our grab holds the keyboard, come as core events instead of raw ones); synthetic keys
// go through XTest, and the events this program posted are recognised by its own record of them.
// The frontmost application is the owner of
// _NET_ACTIVE_WINDOW (pid from X-Resource, else _NET_WM_PID). Accessibility is AT-SPI. Sleep and lock
// come from logind and the screen saver over D-Bus. Thread-safe; handlers run on the event thread or
// the bus thread. A display that goes away ends the event thread: the tap stops and queries answer
// nothing.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "native/desktop/desktop.hpp"

namespace quorvel::native::x11 {

struct X11DesktopOptions {
  // The X keysym name of the key that plays fn's role (none: Control_R, also when it names no key).
  std::optional<std::string> hold_key;
  // A Wayland session: the raw key events show other X11 clients' keys alone, so key events count
  // as not readable.
  bool wayland_session = false;
};

// Connects to `display_name` (null: $DISPLAY); null when there is no display or no XInput 2.2.
std::shared_ptr<Desktop> open_x11_desktop(const char* display_name, X11DesktopOptions options = {});

}  // namespace quorvel::native::x11
