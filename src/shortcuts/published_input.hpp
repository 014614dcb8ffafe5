// The values the session publishes for the native input path: the input epoch, the input-kind
// flags, the task id and the recording task id. Process-wide atomics, written with release (the
// epoch with a sequentially consistent store) and read with acquire ordering, from any thread; the
// native layer may see values of two different emissions.
#pragma once

#include <cstdint>

namespace quorvel::shortcuts {

// Set in the input-kind flags while the onboarding input mode is active.
inline constexpr std::uint32_t kOnboardingInputFlag = 0x10;
// The Snapshot stage codes of an arming hold and of a recording.
inline constexpr std::uint32_t kArmingStage = 1;
inline constexpr std::uint32_t kRecordingStage = 2;
// The onboarding stage code of flags that are not in onboarding input mode.
inline constexpr std::uint8_t kNoOnboardingStage = 255;

// Every Snapshot emission: the stage code (0 idle ... 7 error), its task version and whether the
// onboarding input mode is active.
void publish_snapshot(std::uint32_t stage_code, std::uint64_t task_version, bool onboarding_input) noexcept;
// Each change of the controller's input epoch (a sequentially consistent store).
void publish_input_epoch(std::uint64_t epoch) noexcept;

std::uint64_t published_input_epoch() noexcept;
std::uint32_t published_input_kind() noexcept;
std::uint64_t published_task() noexcept;
std::uint64_t published_recording_task() noexcept;

// The stage code of the onboarding input mode, or 255 when the flags are not in it.
std::uint8_t onboarding_stage_code(std::uint32_t flags) noexcept;

}  // namespace quorvel::shortcuts
