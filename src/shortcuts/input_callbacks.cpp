// The quorvel_ callbacks of the native input path: each reaches the installed router, and does
// nothing (answers false, keeps the tap from starting) before the start-up installed one. Nothing may
// cross the C boundary.
#include <optional>

#include "native/qv.h"
#include "src/insertion/owned_target.hpp"
#include "src/shortcuts/input_router.hpp"
#include "src/shortcuts/published_input.hpp"

using quorvel::insertion::OwnedTarget;
using namespace quorvel::shortcuts;

extern "C" {

uint64_t quorvel_input_epoch(void) { return published_input_epoch(); }
uint32_t quorvel_input_kind(void) { return published_input_kind(); }
uint64_t quorvel_input_task(void) { return published_task(); }

void quorvel_fn_event(uint32_t kind, uint64_t input_epoch, uint64_t task_id, uint32_t kind_flags) {
  try {
    if (auto router = input_router())
      router->fn_event(kind, std::nullopt, input_epoch, task_id, onboarding_stage_code(kind_flags));
  } catch (...) {
    // the event is dropped
  }
}

void quorvel_fn_event_target(uint32_t kind, int32_t pid, void* element, void* window, uint64_t interaction_epoch,
                             uint8_t secure, int64_t location, int64_t length, uint64_t input_epoch, uint64_t task_id,
                             uint32_t kind_flags) {
  try {
    OwnedTarget target = OwnedTarget::adopt(pid, element, window, interaction_epoch, secure, location, length);
    auto router = input_router();
    if (!router) return;  // the target's handles are released with it
    router->fn_event(kind, std::move(target), input_epoch, task_id, onboarding_stage_code(kind_flags));
  } catch (...) {
    // the event is dropped
  }
}

bool quorvel_recording_escape(void) {
  try {
    auto router = input_router();
    return router && router->recording_escape();
  } catch (...) { return false; }
}

bool quorvel_shortcut_event(uint16_t key_code, bool pressed, uint16_t modifiers, bool repeat) {
  try {
    auto router = input_router();
    return router && router->shortcut_event(key_code, pressed, modifiers, repeat);
  } catch (...) { return false; }
}

uint32_t quorvel_check_input_monitoring(bool allow_start) {
  try {
    if (auto router = input_router()) return router->check_input_monitoring(allow_start);
  } catch (...) {
    // answered without starting the tap below
  }
  return qv_check_input_monitoring_on_main(false);
}

}  // extern "C"
