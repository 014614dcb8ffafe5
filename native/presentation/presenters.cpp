/*
 * Receives C calls about the overlay and the capsule and runs them on the main loop against the
 * installed platform's presenters. Most entry points capture their arguments by value and go
 * through present, which drops the call when no platform is installed. qv_overlay_target does the
 * same steps itself, because it must also hold a reference to the element until the job has read
 * it.
 */
#include "native/presentation/presenters.hpp"

#include <memory>
#include <string>
#include <vector>

#include "native/bridge.hpp"
#include "native/desktop/desktop.hpp"
#include "native/platform.hpp"
#include "native/presentation/main_loop.hpp"
#include "native/qv.h"

namespace quorvel::native {

// The capsule reaches the overlay through these two functions, one asking for its screen and one
// suppressing it. Both capture this, so the object must stay at the same address for as long as
// the capsule may call them.
Presenters::Presenters(const PresentationReports& reports)
    : overlay(Clock::system(), reports),
      capsule(
          Clock::system(), reports, [this] { return overlay.presentation_screen(); },
          [this](bool suppressed) { overlay.set_suppressed(suppressed); }) {}

}  // namespace quorvel::native

namespace {

using quorvel::native::Platform;
using quorvel::native::Presenters;

// Hands `job` the installed platform's presenters on the main loop; without a platform nothing is
// shown. Copying the arguments may fail; the C caller never sees it.
template <class F>
void present(F&& job) noexcept {
  quorvel::native::guarded(
      [&] {
        if (std::shared_ptr<Platform> platform = quorvel::native::installed_platform())
          quorvel::native::run_on_main_loop(
              [platform = std::move(platform), job = std::forward<F>(job)] { job(platform->presenters()); });
        return 0;
      },
      0);
}

}  // namespace

extern "C" void qv_overlay_state(int32_t state, uint64_t task_id) {
  // Captured by value, since the job may run after this function has returned.
  present([=](Presenters& p) { p.overlay.apply_state(state, task_id); });
}

extern "C" void qv_overlay_level(uint64_t task_id, float level) {
  present([=](Presenters& p) { p.overlay.level(task_id, level); });
}

extern "C" void qv_overlay_target(const void* reserved, const void* element) {
  (void)reserved;
  auto* handle = static_cast<quorvel::native::AxElement*>(const_cast<void*>(element));
  const std::shared_ptr<Platform> platform =
      quorvel::native::guarded([] { return quorvel::native::installed_platform(); }, std::shared_ptr<Platform>());
  // Leaves before the handle is retained, so there is nothing to give back here.
  if (!platform) return;
  // The frame is read on the main loop: the handle is held until then.
  quorvel::native::retain_target(handle);
  const bool posted = quorvel::native::guarded(
      [&] {
        quorvel::native::run_on_main_loop([platform, handle] {
          std::optional<GdkPoint> centre;
          // A null element is still posted, so the overlay is told that there is no target; an
          // element without a frame gives the same empty centre.
          if (handle != nullptr) {
            if (const auto frame = handle->screen_frame())
              centre = GdkPoint{static_cast<int>(frame->x + frame->width / 2),
                                static_cast<int>(frame->y + frame->height / 2)};
            quorvel::native::release_target(handle);
          }
          platform->presenters().overlay.target(centre);
        });
        return true;
      },
      false);
  // A failed post leaves no job to release the handle, so it is released here. After a successful
  // post that is the job's part, and releasing here as well would be once too often.
  if (!posted) quorvel::native::release_target(handle);
}

extern "C" void qv_configure_overlay(const char* settings_json) {
  if (settings_json == nullptr) return;
  // The text is copied, so the caller's buffer has to last only for this call.
  present([text = std::string(settings_json)](Presenters& p) { p.overlay.configure(text); });
}

extern "C" void qv_preview_overlay(void) {
  present([](Presenters& p) { p.overlay.preview(); });
}

extern "C" void qv_overlay_suppressed(bool suppressed) {
  present([=](Presenters& p) { p.overlay.set_suppressed(suppressed); });
}

extern "C" void qv_overlay_restore_result(uint64_t task_id) {
  present([=](Presenters& p) { p.overlay.restore_result(task_id); });
}

extern "C" void qv_overlay_shutdown(void) {
  present([](Presenters& p) { p.overlay.shutdown(); });
}

extern "C" void qv_capsule_update(const char* content_json) {
  if (content_json == nullptr) return;
  present([text = std::string(content_json)](Presenters& p) { p.capsule.update(text); });
}

extern "C" void qv_capsule_hide(void) {
  present([](Presenters& p) { p.capsule.hide(); });
}

extern "C" void qv_capsule_brand(const uint8_t* bytes, size_t length) {
  // An empty image is ignored, so this call can't be used to clear a brand set earlier.
  if (bytes == nullptr || length == 0) return;
  // The bytes are copied into the job, which passes on a pointer into its own copy; that copy is
  // freed together with the job.
  present([image = std::vector<std::uint8_t>(bytes, bytes + length)](Presenters& p) {
    p.capsule.brand(image.data(), image.size());
  });
}
