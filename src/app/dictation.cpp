#include "src/app/dictation.hpp"

#include <functional>
#include <thread>

#include "base/failure.hpp"
#include "base/log.hpp"
#include "base/mutex.hpp"
#include "native/qv.h"
#include "src/account/gate.hpp"
#include "src/app/commands/settings_commands.hpp"
#include "src/recognition/recognizer.hpp"
#include "src/runtime/blocking_pool.hpp"
#include "src/session/session.hpp"
#include "src/settings/store.hpp"
#include "src/text_routes/text_routes.hpp"

namespace quorvel {
namespace {

// The main thread of a process without a window shell: a queue run by a thread of its own.
class OwnMainThread final : public runtime::MainThread {
 public:
  OwnMainThread() : runner_([this] { queue_.run(); }) {}
  ~OwnMainThread() override {
    queue_.stop();
    runner_.join();
  }
  void post_main(std::function<void()> job) override { queue_.post_main(std::move(job)); }
  bool is_main_thread() const override { return queue_.is_main_thread(); }

 private:
  runtime::QueuedMainThread queue_;
  std::thread runner_;
};

class ControllerView final : public SessionController {
 public:
  explicit ControllerView(session::DictationSession& session) : session_(session) {}
  // Called with the session mutex held: the proof adopts that hold.
  bool can_start() const override QV_NO_THREAD_SAFETY_ANALYSIS {
    session::SessionLock lock(session_.session_mutex(), session::SessionLock::Adopt{});
    return session_.controller(lock).can_start(lock);
  }
  std::optional<std::string> running_history_id() const override QV_NO_THREAD_SAFETY_ANALYSIS {
    session::SessionLock lock(session_.session_mutex(), session::SessionLock::Adopt{});
    const auto& job = session_.controller(lock).job;
    if (!job) return std::nullopt;
    return job->record().history_id;
  }

 private:
  session::DictationSession& session_;
};

class BroadcastView final : public StateBroadcast {
 public:
  explicit BroadcastView(session::DictationSession& session) : session_(session) {}
  void emit_locked(const Snapshot&) override QV_NO_THREAD_SAFETY_ANALYSIS { session_.emit_locked(); }

 private:
  session::DictationSession& session_;
};

class ActivityView final : public SessionActivity {
 public:
  explicit ActivityView(session::DictationSession& session) : session_(session) {}
  std::optional<bool> clear_results_if_idle(const std::function<bool()>& others_idle) override {
    session::SessionLock lock(session_.session_mutex());
    auto& controller = session_.controller(lock);
    if (!controller.can_start(lock) || controller.result_target || !others_idle()) return std::nullopt;
    return session_.clear_local_results_locked(lock);
  }
  bool run_if_can_start(const std::function<bool()>& work) override {
    session::SessionLock lock(session_.session_mutex());
    if (!session_.controller(lock).can_start(lock)) return false;
    return work();
  }

 private:
  session::DictationSession& session_;
};

// The session's native checks in the program: the hold and secure input from the native layer, the
// permissions from the application's own probes, so that the session and the permission commands
// read the desktop through one seam.
class ApplicationNativeChecks final : public session::NativeChecks {
 public:
  explicit ApplicationNativeChecks(AppContext& app) : app_(app) {}
  void commit_fn_hold() override { native_.commit_fn_hold(); }
  bool secure_input_active() override { return native_.secure_input_active(); }
  bool input_monitoring() override { return app_.permissions->input_monitoring(); }
  bool accessibility() override { return app_.permissions->accessibility(); }
  std::int32_t microphone_status() override { return app_.permissions->microphone_status(); }

 private:
  AppContext& app_;
  session::QvNativeChecks native_;
};

// The application the native callbacks reach and the callback work running on it: withdrawing the
// application waits for that work, which reaches the session and the store the teardown frees.
class NativeCallbackTarget {
 public:
  void install(AppContext* app) {
    MutexLock lock(mutex_);
    app_ = app;
    if (!app) idle_.wait(mutex_, [&]() QV_REQUIRES(mutex_) { return running_ == 0; });
  }
  AppContext* installed() {
    MutexLock lock(mutex_);
    return app_;
  }
  void run(std::function<void(AppContext&)> work) {
    AppContext* app = nullptr;
    {
      MutexLock lock(mutex_);
      if (!app_) return;
      app = app_;
      ++running_;
    }
    // Counted until the job has run, or until the pool dropped it without running it.
    std::shared_ptr<void> counted(nullptr, [this](void*) { finished(); });
    runtime::blocking_pool_of(app->executor).submit([app, work = std::move(work), counted = std::move(counted)] {
      try {
        work(*app);
      } catch (const std::exception& error) { log::info("native_callback_answer", {}, failure_code(error)); }
    });
  }

 private:
  void finished() {
    MutexLock lock(mutex_);
    --running_;
    idle_.notify_all();
  }

  Mutex mutex_;
  ConditionVariable idle_;
  AppContext* app_ QV_GUARDED_BY(mutex_) = nullptr;
  std::size_t running_ QV_GUARDED_BY(mutex_) = 0;
};

NativeCallbackTarget native_callback_target;

}  // namespace

std::optional<std::string> GatewayServiceState::missing_account() const {
  const auto code = account_access::missing_account(client_);
  if (!code) return std::nullopt;
  return std::string(*code);
}

account::PublishedAccount GatewayServiceState::published_account() const { return account::published_account(client_); }

SessionSeams product_session_seams(AppContext& app) {
  SessionSeams seams;
  seams.native = std::make_shared<ApplicationNativeChecks>(app);
  // A process without the window shell runs no GTK main loop for the windows: nothing is shown, but
  // the start and stop cues are heard.
  seams.presentation = std::make_shared<session::WindowlessPresentation>();
  seams.service = std::make_shared<GatewayServiceState>(app.gateway);
  seams.recognition = std::make_shared<session::StreamRecognition>(
      recognition::Recognizer(app.gateway, app.providers, app.local_asr), app.store, app.executor);
  seams.text_routes = std::make_shared<session::ServiceTextRoutes>(text_routes::TextRoutes(app.gateway, app.providers));
  seams.clock = runtime::Clock::shared_system();
  seams.main_thread = std::make_shared<OwnMainThread>();
  return seams;
}

void install_session(AppContext& app, SessionSeams seams) {
  session::SessionParts parts{
      app.session_state.mutex,
      app.session_state.snapshot,
      app.store,
      app.local_data_lock,
      app.update_installing,
      [&app] { return app.file_tasks->busy(); },
      [&app] {
        MutexLock lock(app.shortcut_mutex);
        return app.shortcuts.capture_registered();
      },
      std::move(seams.service),
      app.local_asr,
      audio::RecorderEnvironment{app.audio_host, app.dirs, app.credentials.get(), {}},
      app.executor,
      std::move(seams.main_thread),
      [&app](std::string_view event, const json::Ordered& payload) { app.events->emit(event, payload); },
      std::move(seams.native),
      std::move(seams.presentation),
      std::move(seams.recognition),
      std::move(seams.text_routes),
      std::move(seams.clock),
      seams.timings,
      std::move(seams.history_hooks),
  };
  auto dictation = std::make_shared<session::DictationSession>(std::move(parts));
  app.session_state.controller = std::make_unique<ControllerView>(*dictation);
  app.session_state.broadcast = std::make_unique<BroadcastView>(*dictation);
  app.session = std::make_unique<ActivityView>(*dictation);
  app.dictation = std::move(dictation);
}

shortcuts::InputRoutes session_input_routes(AppContext& app) {
  session::DictationSession& dictation = app.installed_dictation();
  return shortcuts::InputRoutes{
      app.shortcut_mutex,
      app.shortcuts,
      dictation,
      app.local_data_lock,
      app.update_installing,
      [&app] { return app.file_tasks->busy(); },
      [&app](std::function<void()> job) { runtime::blocking_pool_of(app.executor).submit(std::move(job)); },
      [&app](const json::Ordered& payload) {
        try {
          app.events->emit(shortcuts::kCaptureChangedEvent, payload);
        } catch (const std::exception&) {
          // the page reads the capture state again when it next asks
        }
      },
      app.executor,
      dictation.clock(),
  };
}

void install_native_callback_target(AppContext* app) { native_callback_target.install(app); }

AppContext* installed_application() { return native_callback_target.installed(); }

void run_native_callback(std::function<void(AppContext&)> work) noexcept {
  try {
    native_callback_target.run(std::move(work));
  } catch (...) {
    // nothing may cross the C boundary: a callback the pool could not take is dropped
  }
}

void store_overlay_position(AppContext& app, std::uint32_t display, std::int32_t x, std::int32_t y) {
  MutexLock guard(app.settings_mutex);
  try {
    settings::DictationSettings document = settings::dictation_settings(app.store);
    std::erase_if(document.overlay_placements,
                  [display](const auto& placement) { return placement.display_id == display; });
    document.overlay_placements.push_back(settings::OverlayPlacement{display, x, y});
    settings_commands::save(app, document);
  } catch (const std::exception& error) {
    const std::string code = failure_code(error);
    log::warn("overlay_position_save_failure", {}, code);
    try {
      app.events->emit("quorvel://settings-error", code);
    } catch (const std::exception&) {
      // nobody hears it; the overlay keeps the dragged position for this run
    }
  }
}

}  // namespace quorvel

extern "C" void quorvel_overlay_position(uint32_t display, int64_t x, int64_t y) {
  using namespace quorvel;
  const auto clamp = [](std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
  };
  run_native_callback(
      [display, px = clamp(x), py = clamp(y)](AppContext& app) { store_overlay_position(app, display, px, py); });
}
