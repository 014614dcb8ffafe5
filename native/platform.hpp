// The native layer's one platform: what it makes of this machine at start-up (the desktop, none in a
// process without a display; the capture desktop of reference captures; the input path and the
// delivery over that desktop; the overlay and the capsule) with the options the environment gave.
// The start-up code opens it and installs it once; the qv_ functions read only the installed
// platform, and without one, or without its desktop, input and insertion answer their "unavailable"
// values (no tap, no target, nothing pasted). Tests install the platform they need, the simulated
// desktop explicitly. Thread-safe; the presenters belong to the main-loop thread.
#pragma once

#include <memory>
#include <utility>

#include "base/mutex.hpp"
#include "native/bridge.hpp"
#include "native/context/capture_desktop.hpp"
#include "native/desktop/desktop.hpp"
#include "native/input/native_input.hpp"
#include "native/insertion/delivery.hpp"
#include "native/platform_options.hpp"
#include "native/presentation/core_callbacks.hpp"

namespace quorvel::native {

struct Presenters;

// What a platform is made of; every piece but the desktop has the product's value by default.
struct PlatformParts {
  std::shared_ptr<Desktop> desktop;         // none: no desktop, so no input and no delivery either
  std::shared_ptr<CaptureDesktop> capture;  // none: no reference capture
  CoreCallbacks* core = &exported_core();   // where the input path sends its events
  PresentationReports reports = core_reports();
  InputDurations input;
  DeliveryDurations delivery;
};

class Platform {
 public:
  // This machine's platform: the X11 desktop of `options.display` when it opens, with the capture
  // desktop on the same display and screen text through Tesseract; no desktop otherwise. The other
  // parts are the product's, or those of `parts` (whose desktops are replaced by this machine's).
  static std::shared_ptr<Platform> open(PlatformOptions options);
  static std::shared_ptr<Platform> open(PlatformOptions options, PlatformParts parts);

  Platform(PlatformOptions options, PlatformParts parts);
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  const PlatformOptions& options() const noexcept { return options_; }
  // Null without a desktop; the input and the delivery exist exactly when the desktop does.
  Desktop* desktop() const noexcept { return desktop_.get(); }
  NativeInput* input() const noexcept { return input_.get(); }
  Delivery* delivery() const noexcept { return delivery_.get(); }
  const std::shared_ptr<CaptureDesktop>& capture() const noexcept { return capture_; }

  // Main-loop thread only: the overlay and the capsule, made on first use.
  Presenters& presenters();
  // Main-loop thread only: ends both windows and their state (a test before its display goes
  // away); the next use makes them anew.
  void close_presenters();

 private:
  const PlatformOptions options_;
  const PresentationReports reports_;
  const std::shared_ptr<Desktop> desktop_;
  const std::shared_ptr<CaptureDesktop> capture_;
  std::shared_ptr<NativeInput> input_;
  std::shared_ptr<Delivery> delivery_;
  std::unique_ptr<Presenters> presenters_;  // main-loop thread only
};

// Installs `platform` for the qv_ functions (null: none); answers the one installed before.
std::shared_ptr<Platform> install_platform(std::shared_ptr<Platform> platform);
// The installed platform, or null.
std::shared_ptr<Platform> installed_platform();

// A second reference to an element handle, and the end of one, counted in the installed platform's
// delivery trace as qv_retain_target and qv_release_target count the core's. Null is ignored.
void retain_target(AxElement* element) noexcept;
void release_target(AxElement* element) noexcept;

// What a qv_ function answers: `body(platform)` over the installed platform, or `unavailable`
// without one (or when `body` throws; nothing crosses the C boundary).
template <class R, class F>
R on_platform(R unavailable, F&& body) noexcept {
  return guarded(
      [&]() -> R {
        const std::shared_ptr<Platform> platform = installed_platform();
        return platform ? body(*platform) : unavailable;
      },
      unavailable);
}

// The same over the installed platform's input path, or `unavailable` without a desktop.
template <class R, class F>
R on_input(R unavailable, F&& body) noexcept {
  return on_platform(unavailable, [&](Platform& platform) -> R {
    NativeInput* input = platform.input();
    return input ? body(*input) : unavailable;
  });
}

// The same over the installed platform's delivery, or `unavailable` without a desktop.
template <class R, class F>
R on_delivery(R unavailable, F&& body) noexcept {
  return on_platform(unavailable, [&](Platform& platform) -> R {
    Delivery* delivery = platform.delivery();
    return delivery ? body(*delivery) : unavailable;
  });
}

}  // namespace quorvel::native
