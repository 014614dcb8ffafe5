// A session core for tests of the input path: a small model of the session controller (idle,
// arming, recording, completed; the arm token with its press time; the committed hold) that records
// every start, finalize, cancel, guide event and text action, and keeps the targets it was handed
// until the test drops them. Publishes the input values on each emission like the controller does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.hpp"
#include "native/qv.h"
#include "src/shortcuts/published_input.hpp"
#include "src/shortcuts/session_core.hpp"

namespace quorvel::testing {

// Input code arms on a key press, asks for a start with the token it got, and on release receives
// the session to finalize; a start without a token skips the arming. The methods ending in _locked
// take no lock and expect the caller to hold mutex(), while the others take it themselves. One
// mutex guards the phase, the arm and the records, and one counter numbers both recordings and
// text sessions. Refused starts are counted, not thrown, and tests follow progress through
// wait_until().
class RecordingSessionCore final : public shortcuts::SessionCore {
 public:
  enum Phase : std::uint32_t { kIdle = 0, kArming = 1, kRecording = 2, kCompleted = 6, kFailed = 7 };

  struct Start {
    shortcuts::StartMode mode;
    bool from_hold;
    insertion::OwnedTarget target;
    std::uint64_t session_id;
  };
  struct Guided {
    std::uint32_t kind;
    std::uint8_t stage_code;
  };

  explicit RecordingSessionCore(std::chrono::milliseconds hold) : hold_(hold) {}

  // ---- scripting (each takes the session mutex)
  void set_input_epoch(std::uint64_t epoch) {
    MutexLock lock(mutex_);
    input_epoch_ = epoch;
  }
  void set_guide(std::optional<shortcuts::OnboardingGuide> guide) {
    MutexLock lock(mutex_);
    guide_ = guide;
  }
  void set_pending_notice(bool pending) {
    MutexLock lock(mutex_);
    pending_notice_ = pending;
  }
  void set_selection(std::optional<std::string> text) {
    MutexLock lock(mutex_);
    selection_ = std::move(text);
  }
  void set_translation_target(std::string target) {
    MutexLock lock(mutex_);
    translation_target_ = std::move(target);
  }

  // ---- what happened
  template <class T>
  T read(const std::function<T(RecordingSessionCore&)>& reader) {
    // The reader runs with the mutex held, so it can call the _locked methods and see several
    // values from one moment.
    MutexLock lock(mutex_);
    return reader(*this);
  }
  std::size_t starts() {
    MutexLock lock(mutex_);
    return starts_.size();
  }
  std::uint32_t phase() {
    MutexLock lock(mutex_);
    return phase_;
  }
  int refused() {
    MutexLock lock(mutex_);
    return refused_;
  }
  int arms() {
    MutexLock lock(mutex_);
    return arms_;
  }
  std::vector<std::uint64_t> finalized() {
    MutexLock lock(mutex_);
    return finalized_;
  }
  std::vector<std::pair<std::optional<std::uint64_t>, bool>> cancels() {
    MutexLock lock(mutex_);
    return cancels_;
  }
  int restored() {
    MutexLock lock(mutex_);
    return restored_;
  }
  int refreshes() {
    MutexLock lock(mutex_);
    return refreshes_;
  }
  std::vector<Guided> guided() {
    MutexLock lock(mutex_);
    return guided_;
  }
  std::vector<std::string> instructions() {
    MutexLock lock(mutex_);
    return instructions_;
  }
  std::string error() {
    MutexLock lock(mutex_);
    return error_;
  }
  std::vector<Start> take_starts() {
    MutexLock lock(mutex_);
    // Leaves the list empty, so starts() counts from zero again. The caller now owns the targets,
    // and they are released when it drops the result.
    return std::exchange(starts_, {});
  }
  // Waits (generously) until `done` holds, asked under the mutex.
  bool wait_until(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    // Arming, releasing and the setters do not notify, so a condition on those alone may only be
    // noticed at the time-out.
    return changed_.wait_for(lock, timeout, done);
  }

  // ---- SessionCore
  Mutex& mutex() override { return mutex_; }
  std::uint64_t input_epoch_locked() override { return input_epoch_; }
  std::optional<shortcuts::OnboardingGuide> onboarding_guide_locked() override { return guide_; }
  bool restore_pending_notice_locked() override {
    // The flag stays set, so each call counts another restore until the test clears it.
    if (!pending_notice_) return false;
    ++restored_;
    return true;
  }
  // Completed (6) and failed (7) allow a new start just as idle does, but an arm still held blocks
  // it: after a cancelled hold the key must be released first.
  bool can_start_locked() override { return (phase_ == kIdle || phase_ > 5) && !arm_; }
  std::optional<shortcuts::ArmToken> arm_fn_locked(std::chrono::steady_clock::time_point pressed) override {
    if (!can_start_locked()) return std::nullopt;
    ++arms_;
    pressed_ = pressed;
    // The token foretells the session number the start will take. The counter also moves when an
    // arm is dropped, so press, release, press on a new core gives 1, 1, 1 and then 1, 1, 3, and a
    // late start with the first token is refused.
    arm_ = shortcuts::ArmToken{next_session_ + 1, next_session_ + 1, ++arm_counter_};
    phase_ = kArming;
    return arm_;
  }
  std::optional<std::uint64_t> release_fn_locked() override {
    if (!arm_) return std::nullopt;
    arm_.reset();
    ++arm_counter_;
    // Released before the start was committed, or after a cancel cleared the flag: there is
    // nothing to finalize, and only an arming phase returns to idle.
    if (!committed_) {
      if (phase_ == kArming) phase_ = kIdle;
      return std::nullopt;
    }
    committed_ = false;
    // A recording already finalized by other means gives no session here.
    if (phase_ == kRecording) return session_;
    return std::nullopt;
  }
  void other_fn_key_locked() override {
    // Another key drops only an uncommitted arm; once the hold is committed the recording goes on.
    if (committed_ || !arm_) return;
    arm_.reset();
    ++arm_counter_;
    if (phase_ == kArming) phase_ = kIdle;
  }
  std::optional<shortcuts::RunningRecording> finishable_recording_locked() override {
    if (phase_ != kRecording) return std::nullopt;
    return shortcuts::RunningRecording{session_, assistant_};
  }
  void set_error_locked(const std::string& code) override { error_ = code; }
  // Arming, releasing and the setters do not call this, so their changes are published only with
  // the next emission.
  void emit_locked() override { shortcuts::publish_snapshot(phase_, session_, guide_.has_value()); }

  void start_recording(shortcuts::StartRequest request) override {
    MutexLock lock(mutex_);
    if (request.arm) {
      const bool current = arm_ && *arm_ == *request.arm;
      // The hold is measured from the press time given at arming: with a hold of 300 ms, a start
      // after 200 ms is refused. The arm survives the refusal and lasts until the key is released
      // or another key drops it.
      if (!current || std::chrono::steady_clock::now() - pressed_ < hold_) {
        ++refused_;
        changed_.notify_all();
        return;
      }
      qv_commit_fn_hold();
      // The arm is kept as well, since release_fn_locked needs both to hand back the session.
      committed_ = true;
    } else if (!can_start_locked()) {
      ++refused_;
      changed_.notify_all();
      return;
    }
    phase_ = kRecording;
    session_ = ++next_session_;
    assistant_ = request.mode == shortcuts::StartMode::VoiceAssistant;
    starts_.push_back(Start{request.mode, request.arm.has_value(), std::move(request.target), session_});
    emit_locked();
    changed_.notify_all();
  }
  void finalize_recording(std::uint64_t session_id) override {
    MutexLock lock(mutex_);
    // A stale or repeated finalize is dropped without being recorded.
    if (phase_ != kRecording || session_id != session_) return;
    phase_ = kCompleted;
    finalized_.push_back(session_id);
    emit_locked();
    changed_.notify_all();
  }
  void cancel_recording(std::optional<std::uint64_t> task_id, bool escape) override {
    MutexLock lock(mutex_);
    // Recorded even when it changes nothing, such as a cancel with another session's id. Without
    // an id it applies to whatever is recording.
    cancels_.emplace_back(task_id, escape);
    if (phase_ == kRecording && (!task_id || *task_id == session_)) {
      phase_ = kFailed;
      // Makes the later key release return no session to finalize.
      committed_ = false;
      emit_locked();
    }
    changed_.notify_all();
  }
  void refreshed_snapshot() override {
    MutexLock lock(mutex_);
    ++refreshes_;
    changed_.notify_all();
  }
  void guide_fn_event(std::uint32_t kind, std::uint64_t, const shortcuts::OnboardingGuide&, std::uint64_t,
                      std::uint8_t stage_code) override {
    MutexLock lock(mutex_);
    guided_.push_back({kind, stage_code});
    changed_.notify_all();
  }
  shortcuts::TextSession begin_text_capture() override {
    MutexLock lock(mutex_);
    // Thrown before a number is taken, so a failed capture uses up no session id. A successful one
    // leaves the phase alone.
    if (!selection_) throw Failure("SELECTION_READ_FAILED");
    return shortcuts::TextSession{++next_session_, *selection_};
  }
  void cancel_text_session(std::uint64_t) override {}
  void process_text(const shortcuts::TextSession&, const std::string& instruction) override {
    MutexLock lock(mutex_);
    instructions_.push_back(instruction);
    changed_.notify_all();
  }
  std::string translation_target() override {
    MutexLock lock(mutex_);
    return translation_target_;
  }

 private:
  const std::chrono::milliseconds hold_;
  Mutex mutex_;
  // The _any kind, since it waits with a lock on Mutex, and the plain one accepts only a
  // std::mutex lock.
  std::condition_variable_any changed_;
  std::uint64_t input_epoch_ = 0;
  std::optional<shortcuts::OnboardingGuide> guide_;
  bool pending_notice_ = false;
  std::optional<std::string> selection_;
  std::string translation_target_ = "autoOpposite";

  std::uint32_t phase_ = kIdle;
  std::optional<shortcuts::ArmToken> arm_;
  std::chrono::steady_clock::time_point pressed_;
  std::uint64_t arm_counter_ = 0;
  bool committed_ = false;
  std::uint64_t session_ = 0;
  std::uint64_t next_session_ = 0;
  bool assistant_ = false;

  std::vector<Start> starts_;
  int refused_ = 0;
  int arms_ = 0;
  std::vector<std::uint64_t> finalized_;
  std::vector<std::pair<std::optional<std::uint64_t>, bool>> cancels_;
  int restored_ = 0;
  int refreshes_ = 0;
  std::vector<Guided> guided_;
  std::vector<std::string> instructions_;
  std::string error_;
};

}  // namespace quorvel::testing
