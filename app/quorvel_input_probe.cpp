// quorvel-input-probe: the native input path on this machine's desktop, without a window. Installs
// the desktop the application would use (X11 when a display exists), starts the fallback hot key, the
// lifecycle monitor and the key tap, and prints one JSON line per session step the input path asks
// for: the start (with the frozen target), the finalize and the cancel. Hold the hold key
// (QUORVEL_HOLD_KEY, default Control_R) to see a start, release it to see the finalize. Runs for the
// given number of seconds (default 30). A developer tool; the session itself is not built here.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "base/json.hpp"
#include "base/mutex.hpp"
#include "native/platform.hpp"
#include "native/qv.h"
#include "src/runtime/runtime.hpp"
#include "src/shortcuts/hold.hpp"
#include "src/shortcuts/input_router.hpp"
#include "src/shortcuts/manager.hpp"
#include "src/shortcuts/published_input.hpp"
#include "src/shortcuts/session_core.hpp"

namespace {

using namespace quorvel;

// The mutex is shared by all callers, so lines printed from different threads do not mix. Some
// callers already hold the session's mutex; as nothing else is locked in here, that order cannot
// turn round into a deadlock.
void print(json::Ordered line) {
  static Mutex mutex;
  MutexLock lock(mutex);
  std::cout << json::write(line) << '\n' << std::flush;
}

// Reduces the element and window pointers to whether they are present, so the line carries no
// addresses.
json::Ordered describe(const insertion::OwnedTarget& target) {
  json::Ordered out = json::Ordered::object();
  out["captured"] = target.captured();
  out["pid"] = target.pid();
  out["element"] = target.element() != nullptr;
  out["window"] = target.window() != nullptr;
  out["secure"] = target.secure() != 0;
  out["location"] = target.location();
  out["length"] = target.length();
  return out;
}

// Just enough of a session to show what the input path asks: idle, arming, recording.
class ProbeSession final : public shortcuts::SessionCore {
 public:
  Mutex& mutex() override QV_LOCK_RETURNED(mutex_) { return mutex_; }
  std::uint64_t input_epoch_locked() override QV_REQUIRES(mutex_) { return 0; }
  std::optional<shortcuts::OnboardingGuide> onboarding_guide_locked() override QV_REQUIRES(mutex_) {
    return std::nullopt;
  }
  bool restore_pending_notice_locked() override QV_REQUIRES(mutex_) { return false; }
  // Only an armed or a running session blocks a start; after a finalize (6) or a cancel (7) the
  // next one may begin without a return to 0.
  bool can_start_locked() override QV_REQUIRES(mutex_) { return phase_ != 1 && phase_ != 2; }
  std::optional<shortcuts::ArmToken> arm_fn_locked(std::chrono::steady_clock::time_point pressed) override
      QV_REQUIRES(mutex_) {
    if (!can_start_locked()) return std::nullopt;
    pressed_ = pressed;
    // Names the session that would start, without counting it yet, and a press number that grows
    // with each arming. Two short presses from the beginning give {1, 1, 1} and {1, 1, 2}: the
    // session is the same, yet the tokens differ, so a late start for the first press is told from
    // the second.
    arm_ = shortcuts::ArmToken{session_ + 1, session_ + 1, ++arms_};
    phase_ = 1;
    return arm_;
  }
  // Returns a session to finalize only if the hold had become a recording that is still running. A
  // release before that only disarms, and one after the recording has ended returns nothing.
  std::optional<std::uint64_t> release_fn_locked() override QV_REQUIRES(mutex_) {
    if (!arm_) return std::nullopt;
    arm_.reset();
    if (!committed_) {
      // Only the armed phase goes back to idle, so a cancelled session keeps its 7 when the key is
      // released later.
      if (phase_ == 1) phase_ = 0;
      return std::nullopt;
    }
    committed_ = false;
    return phase_ == 2 ? std::optional<std::uint64_t>(session_) : std::nullopt;
  }
  void other_fn_key_locked() override QV_REQUIRES(mutex_) {
    // Another key withdraws the arm only while the hold is not yet committed; a start that comes
    // later with that token is then refused. Once recording has begun, other keys change nothing
    // here.
    if (committed_ || !arm_) return;
    arm_.reset();
    if (phase_ == 1) phase_ = 0;
  }
  std::optional<shortcuts::RunningRecording> finishable_recording_locked() override QV_REQUIRES(mutex_) {
    if (phase_ != 2) return std::nullopt;
    return shortcuts::RunningRecording{session_, false};
  }
  void set_error_locked(const std::string& code) override QV_REQUIRES(mutex_) {
    print({{"event", "error"}, {"code", code}});
  }
  void emit_locked() override QV_REQUIRES(mutex_) { shortcuts::publish_snapshot(phase_, session_, false); }

  void start_recording(shortcuts::StartRequest request) override {
    MutexLock lock(mutex_);
    if (request.arm) {
      // A start from the hold counts only if the same press is still armed and has lasted at least
      // kHold; a release, another key or a newer press in the meantime makes the tokens differ or
      // leaves none.
      if (!arm_ || !(*arm_ == *request.arm) || runtime::Clock::system().now() - pressed_ < shortcuts::kHold) return;
      qv_commit_fn_hold();
      // Set only after the checks, so that the release of a hold that was refused has nothing to
      // finalize.
      committed_ = true;
    } else if (!can_start_locked()) {
      // The hold branch does not ask can_start_locked: arming has already set phase 1, which would
      // refuse its own start.
      return;
    }
    phase_ = 2;
    // Counted here and not at the arming, so the number becomes the one the token announced and
    // short presses use up none.
    ++session_;
    emit_locked();
    print({{"event", "start"},
           {"session", session_},
           {"fromHold", request.arm.has_value()},
           {"target", describe(request.target)}});
  }
  void finalize_recording(std::uint64_t session_id) override {
    MutexLock lock(mutex_);
    // A repeated finalize, or one for an earlier session, finds another phase or number and is
    // dropped.
    if (phase_ != 2 || session_id != session_) return;
    phase_ = 6;
    emit_locked();
    print({{"event", "finalize"}, {"session", session_id}});
  }
  void cancel_recording(std::optional<std::uint64_t> task, bool escape) override {
    MutexLock lock(mutex_);
    // Without a task the running recording is cancelled, whichever it is; with one, only if the
    // numbers agree.
    if (phase_ != 2 || (task && *task != session_)) return;
    phase_ = 7;
    // The key may still be down; with this cleared, its release returns no session to finalize.
    committed_ = false;
    emit_locked();
    print({{"event", "cancel"}, {"session", session_}, {"escape", escape}});
  }
  void refreshed_snapshot() override { print({{"event", "permissions"}}); }
  void guide_fn_event(std::uint32_t, std::uint64_t, const shortcuts::OnboardingGuide&, std::uint64_t,
                      std::uint8_t) override {}
  // The probe has no text sessions: the capture fails with a code, and the other text calls do
  // nothing.
  shortcuts::TextSession begin_text_capture() override { throw Failure("AI_EDIT_TARGET_MISSING"); }
  void cancel_text_session(std::uint64_t) override {}
  void process_text(const shortcuts::TextSession&, const std::string&) override {}
  std::string translation_target() override { return "autoOpposite"; }

 private:
  Mutex mutex_;
  // 0 is idle, 1 armed, 2 recording, 6 finalized and 7 cancelled, as the methods above set them.
  std::uint32_t phase_ QV_GUARDED_BY(mutex_) = 0;
  std::optional<shortcuts::ArmToken> arm_ QV_GUARDED_BY(mutex_);
  std::chrono::steady_clock::time_point pressed_ QV_GUARDED_BY(mutex_);
  std::uint64_t arms_ QV_GUARDED_BY(mutex_) = 0;
  std::uint64_t session_ QV_GUARDED_BY(mutex_) = 0;
  bool committed_ QV_GUARDED_BY(mutex_) = false;
};

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number gives 0, and the probe then ends right after its ready line.
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  const auto platform = native::Platform::open(native::PlatformOptions::from_environment());
  native::install_platform(platform);
  if (!platform->desktop()) {
    std::cerr << "quorvel-input-probe: no X11 display (set DISPLAY)\n";
    return 2;
  }
  // The session, the locks and the runtime are declared before the router that is given them, so
  // they still exist when it settles and when this function lets go of it.
  ProbeSession session;
  Mutex shortcut_mutex;
  shortcuts::ShortcutManager shortcuts;
  storage::LocalDataLock local_data_lock;
  std::atomic<bool> update_installing{false};
  runtime::Runtime runtime(runtime::RuntimeLimits{.worker_threads = 1});
  auto router = std::make_shared<shortcuts::InputRouter>(shortcuts::InputRoutes{
      shortcut_mutex, shortcuts, session, local_data_lock, update_installing, [] { return false; },
      [](std::function<void()> job) { std::thread(std::move(job)).detach(); }, nullptr, runtime.executor(),
      runtime::Clock::shared_system()});
  // Installed before the hot key, the monitor and the tap are started, so that their first event
  // already finds a router.
  shortcuts::install_input_router(router);

  const bool hot_key = qv_start_fallback_hotkey();
  qv_start_lifecycle_monitor();
  const std::uint32_t status = qv_check_input_monitoring(true);
  print({{"event", "ready"},
         {"fallbackHotKey", hot_key},
         {"inputMonitoringStatus", status},
         {"tapRunning", (status & QV_INPUT_MONITORING_TAP_RUNNING) != 0}});
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // The order matters: with no router installed no new event is passed on, and the local pointer
  // keeps this one alive so that it can settle while the session still exists.
  shortcuts::install_input_router(nullptr);
  router->settle();
  return 0;
}
