// The overlay and the capsule of a platform, made on the main-loop thread on first use: the capsule
// presents on the overlay's screen and makes the overlay step aside while it shows. Main-loop
// thread only.
#pragma once

#include "native/capsule/capsule_window.hpp"
#include "native/overlay/overlay_window.hpp"
#include "native/presentation/core_callbacks.hpp"

namespace quorvel::native {

struct Presenters {
  explicit Presenters(const PresentationReports& reports);
  OverlayWindow overlay;
  CapsuleWindow capsule;
};

}  // namespace quorvel::native
