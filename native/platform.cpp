/*
 * Builds the platform from its options and keeps the one that is installed for the whole process.
 * The desktop comes first, since the capture, the input path and the delivery all rest on it,
 * while the presenters wait for their first use. The installed platform sits in one slot behind a
 * mutex, and callers take a shared reference from it.
 */
#include "native/platform.hpp"

#include <thread>

#include "native/context/screen_text.hpp"
#include "native/desktop/x11/x11_capture_desktop.hpp"
#include "native/desktop/x11/x11_desktop.hpp"
#include "native/presentation/presenters.hpp"

namespace quorvel::native {
namespace {

struct InstalledPlatform {
  Mutex mutex;
  std::shared_ptr<Platform> platform QV_GUARDED_BY(mutex);
};

InstalledPlatform& installed() {
  static InstalledPlatform slot;
  return slot;
}

}  // namespace

std::shared_ptr<Platform> Platform::open(PlatformOptions options) { return open(std::move(options), {}); }

std::shared_ptr<Platform> Platform::open(PlatformOptions options, PlatformParts parts) {
  // Desktops passed in `parts` are dropped even when no display is named, so the result never
  // mixes them with this machine's.
  parts.desktop.reset();
  parts.capture.reset();
  if (!options.display.empty()) {
    parts.desktop = x11::open_x11_desktop(options.display.c_str(), {options.hold_key, options.wayland_session});
    // Reference captures read the same display; screen text needs Tesseract (none: no screen text).
    if (parts.desktop) {
      ScreenTextOptions screen_text;
      screen_text.runtime_dir = options.runtime_dir;
      parts.capture =
          x11::open_x11_capture_desktop(options.display.c_str(), parts.desktop, ScreenText::open(screen_text));
    }
  }
  return std::make_shared<Platform>(std::move(options), std::move(parts));
}

Platform::Platform(PlatformOptions options, PlatformParts parts)
    : options_(std::move(options)),
      reports_(std::move(parts.reports)),
      desktop_(std::move(parts.desktop)),
      capture_(std::move(parts.capture)) {
  if (!desktop_) return;
  // Only reports, desktop and capture were moved out of `parts`, so the rest is still usable here;
  // `core` must not be null when there is a desktop.
  input_ = std::make_shared<NativeInput>(desktop_, *parts.core, parts.input);
  delivery_ = std::make_shared<Delivery>(input_, parts.delivery);
}

Platform::~Platform() {
  // The last user of a replaced platform may be an event of its own input path: the input's queues
  // cannot end on themselves, so another thread ends them.
  if (input_ && input_->on_own_queue())
    std::thread([input = std::move(input_), delivery = std::move(delivery_)]() mutable {
      // The delivery was built over the input, so it ends first.
      delivery.reset();
      input.reset();
    }).detach();
}

Presenters& Platform::presenters() {
  if (!presenters_) presenters_ = std::make_unique<Presenters>(reports_);
  return *presenters_;
}

void Platform::close_presenters() { presenters_.reset(); }

std::shared_ptr<Platform> install_platform(std::shared_ptr<Platform> platform) {
  InstalledPlatform& slot = installed();
  MutexLock lock(slot.mutex);
  // The swap hands the old platform to the caller, so it is not destroyed while the mutex is held.
  std::swap(slot.platform, platform);
  return platform;
}

std::shared_ptr<Platform> installed_platform() {
  InstalledPlatform& slot = installed();
  MutexLock lock(slot.mutex);
  // The copy keeps the platform alive for the caller even if another one is installed meanwhile.
  return slot.platform;
}

void retain_target(AxElement* element) noexcept {
  if (!element) return;
  element->retain();
  if (!diagnostics_on()) return;
  on_input(0, [&](NativeInput& input) { return input.trace().retained(element), 0; });
}

void release_target(AxElement* element) noexcept {
  if (!element) return;
  // Traced before the release, which may end the element; retain_target() goes the other way
  // round. The `, 0` only gives on_input() a value to return.
  if (diagnostics_on()) on_input(0, [&](NativeInput& input) { return input.trace().released(element), 0; });
  element->release();
}

}  // namespace quorvel::native
