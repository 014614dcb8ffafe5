// The one overlay and the one capsule of the process, created on the main-loop thread on first use;
// the capsule presents on the overlay's screen and makes the overlay step aside while it shows.
#pragma once

#include "native/capsule/capsule_window.hpp"
#include "native/overlay/overlay_window.hpp"

namespace quorvel::native {

struct Presenters {
  Presenters();
  OverlayWindow overlay;
  CapsuleWindow capsule;
};

// Main-loop thread only.
Presenters& presenters();
// Ends both windows and their state (a test before its display goes away); the next use starts anew.
void close_presenters();

}  // namespace quorvel::native
