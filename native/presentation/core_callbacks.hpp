// The overlay's and the capsule's reports (the overlay's new place, a click on the kept result, a
// capsule action), and the ones that reach the core's callbacks quorvel_overlay_position,
// quorvel_pending_result_copy and quorvel_capsule_action. Those are referenced weakly: a program
// whose core does not define them (a tool, a test of the native layer alone) links, and the reports
// are dropped. A test may give a platform observers of its own instead. Called on the main-loop
// thread; a throwing observer is ignored rather than unwinding through the main loop.
#pragma once

#include <cstdint>
#include <functional>

namespace quorvel::native {

struct PresentationReports {
  std::function<void(std::uint32_t display, std::int64_t x, std::int64_t y)> overlay_position;
  std::function<void(std::uint64_t task_id)> pending_result_copy;
  std::function<void(std::uint64_t id, std::uint64_t revision, std::uint8_t action)> capsule_action;

  void report_overlay_position(std::uint32_t display, std::int64_t x, std::int64_t y) const noexcept;
  void report_pending_result_copy(std::uint64_t task_id) const noexcept;
  void report_capsule_action(std::uint64_t id, std::uint64_t revision, std::uint8_t action) const noexcept;
};

// The reports that reach the core's callbacks.
PresentationReports core_reports();

}  // namespace quorvel::native
