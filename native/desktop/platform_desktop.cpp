#include "native/desktop/platform_desktop.hpp"

#include <cstdlib>

#include "native/desktop/x11/x11_desktop.hpp"

namespace quorvel::native {

std::shared_ptr<Desktop> install_platform_desktop() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return nullptr;
  std::shared_ptr<Desktop> desktop = x11::open_x11_desktop(display);
  if (desktop) install_desktop(desktop);
  return desktop;
}

}  // namespace quorvel::native
