#include "native/presentation/core_callbacks.hpp"

#include <mutex>

#include "native/qv.h"

extern "C" {
__attribute__((weak)) void quorvel_overlay_position(uint32_t display, int64_t x, int64_t y);
__attribute__((weak)) void quorvel_pending_result_copy(uint64_t task_id);
__attribute__((weak)) void quorvel_capsule_action(uint64_t id, uint64_t revision, uint8_t action);
}

namespace quorvel::native {
namespace {

std::mutex& routes_mutex() {
  static std::mutex mutex;
  return mutex;
}

PresentationReports& routes() {
  static PresentationReports reports;
  return reports;
}

PresentationReports current() {
  std::lock_guard lock(routes_mutex());
  return routes();
}

}  // namespace

void route_presentation_reports(PresentationReports reports) {
  std::lock_guard lock(routes_mutex());
  routes() = std::move(reports);
}

// The reports run on the main loop: a throwing observer is ignored rather than unwinding through it.
void report_overlay_position(std::uint32_t display, std::int64_t x, std::int64_t y) try {
  const auto r = current();
  if (r.overlay_position) r.overlay_position(display, x, y);
  else if (&quorvel_overlay_position != nullptr) quorvel_overlay_position(display, x, y);
} catch (...) {}

void report_pending_result_copy(std::uint64_t task_id) try {
  const auto r = current();
  if (r.pending_result_copy) r.pending_result_copy(task_id);
  else if (&quorvel_pending_result_copy != nullptr) quorvel_pending_result_copy(task_id);
} catch (...) {}

void report_capsule_action(std::uint64_t id, std::uint64_t revision, std::uint8_t action) try {
  const auto r = current();
  if (r.capsule_action) r.capsule_action(id, revision, action);
  else if (&quorvel_capsule_action != nullptr) quorvel_capsule_action(id, revision, action);
} catch (...) {}

}  // namespace quorvel::native
