// The choice of the real desktop at start-up: the X11 desktop when a display can be opened ($DISPLAY),
// otherwise the simulated one stays current (headless runs); with it the X11 capture desktop of reference
// captures. Call once, before the first qv_ call.
#pragma once

#include <memory>

#include "native/desktop/desktop.hpp"

namespace quorvel::native {

// Installs the X11 desktop when a display can be opened and answers it; null (nothing changed)
// otherwise.
std::shared_ptr<Desktop> install_platform_desktop();

}  // namespace quorvel::native
