/*
 * Passes overlay and capsule events to optional receivers. core_reports fills a slot for each C
 * callback that was linked in, and the report methods call a slot only when it is filled.
 */
#include "native/presentation/core_callbacks.hpp"

#include "native/qv.h"

extern "C" {
__attribute__((weak)) void quorvel_overlay_position(uint32_t display, int64_t x, int64_t y);
__attribute__((weak)) void quorvel_pending_result_copy(uint64_t task_id);
__attribute__((weak)) void quorvel_capsule_action(uint64_t id, uint64_t revision, uint8_t action);
}

namespace quorvel::native {

// The try covers the whole body: an exception that got past it would meet noexcept and end the
// process.
void PresentationReports::report_overlay_position(std::uint32_t display, std::int64_t x, std::int64_t y) const noexcept
    try {
  if (overlay_position) overlay_position(display, x, y);
} catch (...) {}

void PresentationReports::report_pending_result_copy(std::uint64_t task_id) const noexcept try {
  if (pending_result_copy) pending_result_copy(task_id);
} catch (...) {}

void PresentationReports::report_capsule_action(std::uint64_t id, std::uint64_t revision,
                                                std::uint8_t action) const noexcept try {
  if (capsule_action) capsule_action(id, revision, action);
} catch (...) {}

PresentationReports core_reports() {
  PresentationReports reports;
  // An undefined weak function has a null address, so the address is tested first; the slot
  // otherwise stays empty and its report does nothing.
  if (&quorvel_overlay_position != nullptr) reports.overlay_position = quorvel_overlay_position;
  if (&quorvel_pending_result_copy != nullptr) reports.pending_result_copy = quorvel_pending_result_copy;
  if (&quorvel_capsule_action != nullptr) reports.capsule_action = quorvel_capsule_action;
  return reports;
}

}  // namespace quorvel::native
