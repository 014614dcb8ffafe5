/*
 * Holds the latest published input values in separate atomics, so readers take no lock.
 * publish_snapshot sets three of them one after another and publish_input_epoch the fourth;
 * onboarding_stage_code unpacks the flags that publish_snapshot packs.
 */
#include "src/shortcuts/published_input.hpp"

#include <atomic>

namespace quorvel::shortcuts {
namespace {

std::atomic<std::uint64_t> input_epoch{0};
std::atomic<std::uint64_t> input_kind{0};
std::atomic<std::uint64_t> task{0};
std::atomic<std::uint64_t> recording_task{0};

}  // namespace

void publish_snapshot(std::uint32_t stage_code, std::uint64_t task_version, bool onboarding_input) noexcept {
  task.store(task_version, std::memory_order_release);
  input_kind.store(stage_code | (onboarding_input ? kOnboardingInputFlag : 0u), std::memory_order_release);
  // Zero outside the recording stage, so a reader needs no separate stage check.
  recording_task.store(stage_code == kRecordingStage ? task_version : 0, std::memory_order_release);
}

void publish_input_epoch(std::uint64_t epoch) noexcept { input_epoch.store(epoch, std::memory_order_seq_cst); }

std::uint64_t published_input_epoch() noexcept { return input_epoch.load(std::memory_order_acquire); }
std::uint32_t published_input_kind() noexcept {
  return static_cast<std::uint32_t>(input_kind.load(std::memory_order_acquire));
}
std::uint64_t published_task() noexcept { return task.load(std::memory_order_acquire); }
std::uint64_t published_recording_task() noexcept { return recording_task.load(std::memory_order_acquire); }

std::uint8_t onboarding_stage_code(std::uint32_t flags) noexcept {
  // Stage 2 in onboarding mode is 0x12 and gives 2; 0x02 lacks the flag and 0x18 holds 8, so both
  // give 255.
  if ((flags & kOnboardingInputFlag) == 0 || (flags & 0x0F) > 7) return kNoOnboardingStage;
  return static_cast<std::uint8_t>(flags & 0x07);
}

}  // namespace quorvel::shortcuts
