// The capture desktop of the real Linux desktop: processes from /proc (the start time tells a
// relaunch under the same pid apart), accessibility through AT-SPI on the elements the X11 desktop
// hands out (an element id is the AxElement handle), the on-screen windows from the window
// manager's stacking list (the bounds are those of the window manager's frame, as AT-SPI reports a
// window's extents), window images through XGetImage of that frame, JPEG through libjpeg-turbo and
// screen text through Tesseract. X11 has no screen-capture permission and no global secure input.
// Thread-safe: X11 queries run on a connection of its own under one lock.
#pragma once

#include <memory>

#include "native/context/capture_desktop.hpp"
#include "native/context/screen_text.hpp"
#include "native/desktop/desktop.hpp"

namespace quorvel::native::x11 {

// Connects to `display_name` (null: $DISPLAY); `desktop` names the frontmost application and
// `screen_text` recognises text (null: screen text is never recognised). Null when there is no
// display.
std::shared_ptr<CaptureDesktop> open_x11_capture_desktop(const char* display_name, std::shared_ptr<Desktop> desktop,
                                                         std::shared_ptr<ScreenText> screen_text);

}  // namespace quorvel::native::x11
