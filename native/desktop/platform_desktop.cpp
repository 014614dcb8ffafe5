#include "native/desktop/platform_desktop.hpp"

#include <cstdlib>

#include "native/context/capture_desktop.hpp"
#include "native/context/screen_text.hpp"
#include "native/desktop/x11/x11_capture_desktop.hpp"
#include "native/desktop/x11/x11_desktop.hpp"

namespace quorvel::native {

std::shared_ptr<Desktop> install_platform_desktop() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return nullptr;
  std::shared_ptr<Desktop> desktop = x11::open_x11_desktop(display);
  if (!desktop) return nullptr;
  install_desktop(desktop);
  // Reference captures read the same display; screen text needs Tesseract (none: no screen text).
  if (auto capture = x11::open_x11_capture_desktop(display, desktop, ScreenText::open()))
    install_capture_desktop(capture);
  return desktop;
}

}  // namespace quorvel::native
