// The dictation session inside the application: built after the context with the context's store,
// locks, microphones and on-device recogniser and the seams below, and made the
// controller, broadcast and session activity the settings, shortcut and entry commands reach. Also
// the overlay's drag callback, which stores the dragged position once the application is installed
// as its target. Runs on the starting thread before any command.
#pragma once

#include <functional>
#include <memory>

#include "src/app/app_context.hpp"
#include "src/gateway/gateway_client.hpp"
#include "src/history/retain.hpp"
#include "src/runtime/clock.hpp"
#include "src/runtime/main_thread.hpp"
#include "src/session/seams.hpp"
#include "src/shortcuts/input_router.hpp"

namespace quorvel {

struct SessionSeams {
  std::shared_ptr<session::NativeChecks> native;
  std::shared_ptr<session::Presentation> presentation;
  std::shared_ptr<const session::ServiceState> service;
  std::shared_ptr<session::Recognition> recognition;
  std::shared_ptr<const session::TextRoutes> text_routes;
  std::shared_ptr<const runtime::Clock> clock;
  std::shared_ptr<runtime::MainThread> main_thread;
  session::SessionTimings timings;
  history::RetainHooks history_hooks;  // tests act in the middle of a history recording's write
};

// What the session reads of the service client: the account gate and the account it shows from the
// client's account runtime, and the feature gates of its last bootstrap. Quick; no network.
class GatewayServiceState final : public session::ServiceState {
 public:
  explicit GatewayServiceState(GatewayClient client) : client_(std::move(client)) {}
  std::optional<std::string> missing_account() const override;
  account::PublishedAccount published_account() const override;
  bool cloud_dictation_enabled() const override { return client_.cloud_dictation_enabled(); }
  bool direct_insertion_enabled() const override { return client_.direct_insertion_enabled(); }

 private:
  GatewayClient client_;
};

// The program's seams: the native layer's checks, no overlay or tray yet, the service client's state,
// one stream per recording and the text routes over the service client and the user's providers,
// the machine's clock and a main thread of its own that runs the broadcasts.
SessionSeams product_session_seams(AppContext& app);

void install_session(AppContext& app, SessionSeams seams);

// The routes of the native input path over the installed session.
shortcuts::InputRoutes session_input_routes(AppContext& app);

// The application the native layer's callbacks reach (the overlay's drag, whose positions are stored
// in `app`'s settings, the capsule's buttons and the pending result's copy); null stops them, and
// returns once the callback work already running has ended. Any thread but one that work waits on.
void install_native_callback_target(AppContext* app);
// The application the native callbacks reach, or null before it is installed.
AppContext* installed_application();
// Runs `work` on the blocking pool for the installed application, or drops it when none is; its
// failure is logged. Thread-safe, and safe to call from the native layer's C callbacks.
void run_native_callback(std::function<void(AppContext&)> work) noexcept;
// The task the callback starts, run here on the calling thread.
void store_overlay_position(AppContext& app, std::uint32_t display, std::int32_t x, std::int32_t y);

}  // namespace quorvel
