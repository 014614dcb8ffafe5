#include "native/presentation/presenters.hpp"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "native/bridge.hpp"
#include "native/desktop/desktop.hpp"
#include "native/presentation/main_loop.hpp"
#include "native/qv.h"

namespace quorvel::native {
namespace {

std::unique_ptr<Presenters>& instance() {
  static std::unique_ptr<Presenters> presenters;
  return presenters;
}

}  // namespace

Presenters::Presenters()
    : overlay(Clock::system()),
      capsule(
          Clock::system(), [this] { return overlay.presentation_screen(); },
          [this](bool suppressed) { overlay.set_suppressed(suppressed); }) {}

Presenters& presenters() {
  auto& p = instance();
  if (!p) p = std::make_unique<Presenters>();
  return *p;
}

void close_presenters() { instance().reset(); }

}  // namespace quorvel::native

using quorvel::native::presenters;

namespace {

// Hands a job to the main loop. Copying the arguments may fail; the C caller never sees it.
template <class F>
void post(F&& job) noexcept {
  quorvel::native::guarded(
      [&] { return quorvel::native::run_on_main_loop(std::function<void()>(std::forward<F>(job))), 0; }, 0);
}

}  // namespace

extern "C" void qv_overlay_state(int32_t state, uint64_t task_id) {
  post([=] { presenters().overlay.apply_state(state, task_id); });
}

extern "C" void qv_overlay_level(uint64_t task_id, float level) {
  post([=] { presenters().overlay.level(task_id, level); });
}

extern "C" void qv_overlay_target(const void* reserved, const void* element) {
  (void)reserved;
  auto* handle = const_cast<void*>(element);
  if (handle != nullptr) qv_retain_target(handle);
  const bool posted = quorvel::native::guarded(
      [&] {
        quorvel::native::run_on_main_loop([handle] {
          std::optional<GdkPoint> centre;
          if (handle != nullptr) {
            if (const auto frame = static_cast<quorvel::native::AxElement*>(handle)->screen_frame())
              centre = GdkPoint{static_cast<int>(frame->x + frame->width / 2),
                                static_cast<int>(frame->y + frame->height / 2)};
            qv_release_target(handle);
          }
          presenters().overlay.target(centre);
        });
        return true;
      },
      false);
  if (!posted && handle != nullptr) qv_release_target(handle);
}

extern "C" void qv_configure_overlay(const char* settings_json) {
  if (settings_json == nullptr) return;
  quorvel::native::guarded(
      [&] {
        quorvel::native::run_on_main_loop(
            [text = std::string(settings_json)] { presenters().overlay.configure(text); });
        return 0;
      },
      0);
}

extern "C" void qv_preview_overlay(void) {
  post([] { presenters().overlay.preview(); });
}

extern "C" void qv_overlay_suppressed(bool suppressed) {
  post([=] { presenters().overlay.set_suppressed(suppressed); });
}

extern "C" void qv_overlay_restore_result(uint64_t task_id) {
  post([=] { presenters().overlay.restore_result(task_id); });
}

extern "C" void qv_overlay_shutdown(void) {
  post([] { presenters().overlay.shutdown(); });
}

extern "C" void qv_capsule_update(const char* content_json) {
  if (content_json == nullptr) return;
  quorvel::native::guarded(
      [&] {
        quorvel::native::run_on_main_loop([text = std::string(content_json)] { presenters().capsule.update(text); });
        return 0;
      },
      0);
}

extern "C" void qv_capsule_hide(void) {
  post([] { presenters().capsule.hide(); });
}

extern "C" void qv_capsule_brand(const uint8_t* bytes, size_t length) {
  if (bytes == nullptr || length == 0) return;
  quorvel::native::guarded(
      [&] {
        quorvel::native::run_on_main_loop([image = std::vector<std::uint8_t>(bytes, bytes + length)] {
          presenters().capsule.brand(image.data(), image.size());
        });
        return 0;
      },
      0);
}
