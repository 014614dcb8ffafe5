// The phase traces of a dictation: with QUORVEL_P0_DIAGNOSTICS exactly "1", the start and end of each
// phase ("[quorvel-p0] task=") and each delivery decision ("[quorvel-p0] deliveryDecision=") as one
// compact JSON line with sorted keys on standard error. Callable from any thread: one mutex guards
// the phase timing table and the printing of task lines, and no other lock is taken under it (callers
// may hold the session lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace quorvel::diagnostics {

enum class TaskPhase : std::uint8_t {
  Trigger = 0,
  CaptureStart = 1,
  Capture = 2,
  CaptureStop = 3,
  AudioFinalize = 4,
  Upload = 5,
  Asr = 6,
  AsrFinalize = 7,
  Reference = 8,
  TextProcessing = 9,
  Delivery = 10,
  UiTerminal = 11,
};

// The outcome byte of a phase event: 4 and above all read "cancelled".
namespace outcome {
inline constexpr std::uint8_t kStart = 0;
inline constexpr std::uint8_t kComplete = 1;
inline constexpr std::uint8_t kFailed = 2;
inline constexpr std::uint8_t kUnconfirmed = 3;
inline constexpr std::uint8_t kCancelled = 4;
}  // namespace outcome

// The delivery method of an attempt (none: nothing was inserted).
enum class DeliveryMethod : std::uint8_t {
  Accessibility = 0,
  AccessibilityVerified = 1,
  Pasteboard = 2,
  PasteboardVerified = 3
};
enum class DeliveryEvidence : std::uint8_t { NotAttempted = 0, Confirmed = 1, Unconfirmed = 2, Failed = 3 };

// Records or reports one phase event of dictation task `task` (0: nothing). The switch is read once,
// at the first call, for the whole process.
void task_event(std::uint64_t task, TaskPhase phase, std::uint8_t outcome);

// The object of one task line: elapsedMs, id, outcome, phase.
nlohmann::json task_payload(std::uint64_t task, TaskPhase phase, std::uint8_t outcome, std::uint64_t elapsed_ms);

// Prints one delivery line when the switch is "1" now (read at every call).
void delivery_decision(std::uint64_t id, bool attempted, std::optional<DeliveryMethod> method,
                       DeliveryEvidence evidence, bool final);

// The table's bound: a start that finds more open phases than this empties it first.
inline constexpr std::size_t kMaxOpenPhases = 127;

namespace testing {
// Forgets the fixed switch, the timing table and the last terminal task (tests only), and makes
// `now` the table's clock (none: the monotonic clock).
void reset(std::chrono::steady_clock::time_point (*now)() = nullptr);
}  // namespace testing

}  // namespace quorvel::diagnostics
