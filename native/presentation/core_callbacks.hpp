// The overlay's and the capsule's reports to the core (quorvel_overlay_position,
// quorvel_pending_result_copy, quorvel_capsule_action). They are referenced weakly: a program whose core
// does not define them (a tool, a test of the native layer alone) links, and the reports are dropped.
// A test may route the reports to observers of its own instead. Called on the main-loop thread.
#pragma once

#include <cstdint>
#include <functional>

namespace quorvel::native {

struct PresentationReports {
  std::function<void(std::uint32_t display, std::int64_t x, std::int64_t y)> overlay_position;
  std::function<void(std::uint64_t task_id)> pending_result_copy;
  std::function<void(std::uint64_t id, std::uint64_t revision, std::uint8_t action)> capsule_action;
};

// Routes the reports to `reports`; empty functions restore the core's callbacks.
void route_presentation_reports(PresentationReports reports);

void report_overlay_position(std::uint32_t display, std::int64_t x, std::int64_t y);
void report_pending_result_copy(std::uint64_t task_id);
void report_capsule_action(std::uint64_t id, std::uint64_t revision, std::uint8_t action);

}  // namespace quorvel::native
