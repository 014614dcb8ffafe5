// What the input path asks of the dictation session: the controller's arm, release and start test
// read under the session mutex, and the start, finish, cancel, snapshot refresh, onboarding guide and
// AI text steps called without it. The session controller implements it; members named *_locked
// run with mutex() held by the caller, the others take it themselves and must be called without it.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/mutex.hpp"
#include "src/insertion/owned_target.hpp"

namespace quorvel::shortcuts {

struct ArmToken {
  std::uint64_t session_id = 0;
  std::uint64_t task = 0;
  std::uint64_t arm = 0;
  friend bool operator==(const ArmToken&, const ArmToken&) = default;
};

enum class StartMode { Dictation, VoiceAssistant };

struct StartRequest {
  std::optional<ArmToken> arm;  // set when the start comes from a hold
  StartMode mode = StartMode::Dictation;
  insertion::OwnedTarget target;
  std::uint64_t input_epoch = 0;
};

// The onboarding guide's practice mode as the input path passes it.
inline constexpr std::uint8_t kGuideModeFn = 0;
inline constexpr std::uint8_t kGuideModeDictation = 1;
inline constexpr std::uint8_t kGuideModeNone = 255;

struct OnboardingGuide {
  std::uint64_t id = 0;
  std::uint8_t mode = kGuideModeNone;
};

// The kinds of the input events the guide acts on: the native kinds, and 3 for an Escape request.
namespace guide_kind {
inline constexpr std::uint32_t kFnReleased = 0;
inline constexpr std::uint32_t kFnPressed = 1;
inline constexpr std::uint32_t kFnModifier = 2;
inline constexpr std::uint32_t kEscape = 3;
inline constexpr std::uint32_t kToggle = 4;
inline constexpr std::uint32_t kSleepOrLock = 5;
}  // namespace guide_kind

// A recording that a toggle finishes: recording, its recorder installed, nothing else pending.
struct RunningRecording {
  std::uint64_t session_id = 0;
  bool voice_assistant = false;
};

// The selection an AI text session opened on.
struct TextSession {
  std::uint64_t session_id = 0;
  std::string text;
};

class SessionCore {
 public:
  virtual ~SessionCore() = default;

  virtual Mutex& mutex() = 0;

  virtual std::uint64_t input_epoch_locked() QV_REQUIRES(mutex()) = 0;
  virtual std::optional<OnboardingGuide> onboarding_guide_locked() QV_REQUIRES(mutex()) = 0;
  // Shows a pending result notice that waits for the user again; false when there is none.
  virtual bool restore_pending_notice_locked() QV_REQUIRES(mutex()) = 0;
  virtual bool can_start_locked() QV_REQUIRES(mutex()) = 0;
  virtual std::optional<ArmToken> arm_fn_locked(std::chrono::steady_clock::time_point pressed) QV_REQUIRES(mutex()) = 0;
  // The session to finalize when the released hold had become a recording.
  virtual std::optional<std::uint64_t> release_fn_locked() QV_REQUIRES(mutex()) = 0;
  virtual void other_fn_key_locked() QV_REQUIRES(mutex()) = 0;
  virtual std::optional<RunningRecording> finishable_recording_locked() QV_REQUIRES(mutex()) = 0;
  virtual void set_error_locked(const std::string& code) QV_REQUIRES(mutex()) = 0;
  // Broadcasts the Snapshot (and publishes the input values).
  virtual void emit_locked() QV_REQUIRES(mutex()) = 0;

  // Failures are the session's own: it records them in the Snapshot.
  virtual void start_recording(StartRequest request) = 0;
  virtual void finalize_recording(std::uint64_t session_id) = 0;
  virtual void cancel_recording(std::optional<std::uint64_t> task_id, bool escape) = 0;
  virtual void refreshed_snapshot() = 0;
  virtual void guide_fn_event(std::uint32_t kind, std::uint64_t input_epoch, const OnboardingGuide& guide,
                              std::uint64_t task, std::uint8_t stage_code) = 0;
  // Opens an AI text session on the frontmost application's selection; throws Failure with its code.
  virtual TextSession begin_text_capture() = 0;
  virtual void cancel_text_session(std::uint64_t session_id) = 0;
  // Runs the AI edit of the session's selection; throws Failure with its code.
  virtual void process_text(const TextSession& session, const std::string& instruction) = 0;
  // The settings' translation target ("chinese", "english", "autoOpposite").
  virtual std::string translation_target() = 0;
};

}  // namespace quorvel::shortcuts
