/*
 * Checks for a newer version, installs it while sending progress events, and keeps other work out
 * meanwhile. install_update first claims the application through take_installation and then guards
 * the claim with an InstallationHold. After that it checks, downloads, installs and restarts. An
 * error after the claim is reported as "failed", gives the claim back and is thrown again by its
 * code. The startup check only announces an offer and keeps its errors to the log.
 */
#include "src/app/commands/update_commands.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include "base/failure.hpp"
#include "base/log.hpp"
#include "base/mutex.hpp"
#include "src/app/app_context.hpp"
#include "src/commands/registry.hpp"
#include "src/session/session.hpp"
#include "src/settings/store.hpp"
#include "src/update/updater.hpp"

namespace quorvel::update_commands {
namespace {

namespace asio = boost::asio;
using commands::Call;

// How long the restart waits for the page to hear "restartRequired".
constexpr std::chrono::milliseconds kRestartNoticeLimit{500};

// The three keys are present in either case. Without an offer, "available" is false and the others
// are null; an offer without notes has null notes only.
json::Ordered update_info(const std::optional<update::Offer>& offer) {
  json::Ordered info = json::Ordered::object();
  info["available"] = offer.has_value();
  info["version"] = offer ? json::Ordered(offer->version) : json::Ordered(nullptr);
  info["notes"] = offer && offer->notes ? json::Ordered(*offer->notes) : json::Ordered(nullptr);
  return info;
}

// "total" is null when the size is not known. Phases other than "downloading" use the defaults, so
// they report 0 downloaded.
void send_state(AppContext& app, std::string_view phase, std::uint64_t downloaded = 0,
                std::optional<std::uint64_t> total = std::nullopt) {
  json::Ordered state = json::Ordered::object();
  state["downloaded"] = downloaded;
  state["phase"] = phase;
  state["total"] = total ? json::Ordered(*total) : json::Ordered(nullptr);
  app.events->emit(kUpdateStateEvent, state);
}

// Nothing else may start while the installation runs: it takes the local-data lock exclusively and
// the session lock, checks that nothing holds the application, and sets `update_installing`, which
// alone keeps local-data work out once both locks are let go again.
void take_installation(AppContext& app) {
  // A failed attempt is answered at once with "SESSION_BUSY". The named variable keeps the
  // exclusive lock until the function returns.
  const auto exclusive = storage::try_local_data_exclusive(app.local_data_lock);
  if (!exclusive) throw Failure("SESSION_BUSY");
  // The session mutex is held from the flag test to the store, so two installations cannot both
  // pass: the second sees the flag and gets "UPDATE_BUSY".
  session::SessionLock lock(app.session_state.mutex);
  if (app.update_installing.load(std::memory_order_acquire)) throw Failure("UPDATE_BUSY");
  // The first check that finds something running skips the rest.
  bool free = app.session_state.controller->can_start();
  if (free && app.dictation) free = app.dictation->controller(lock).normal_input(lock);
  if (free) free = !app.file_tasks->busy();
  if (free) {
    // The shortcut mutex is taken while the session mutex is held, and only for this one check.
    // Code that needs both must keep that order to avoid a deadlock.
    MutexLock shortcuts(app.shortcut_mutex);
    free = !app.shortcuts.capture_registered();
  }
  if (free) free = !app.local_asr->downloading();
  if (!free) throw Failure("SESSION_BUSY");
  // Set last, so a refused claim leaves the flag untouched. The release store pairs with acquire
  // loads of the flag.
  app.update_installing.store(true, std::memory_order_release);
}

// Clears `update_installing` when the installation ends without restarting, also when its task is
// dropped unfinished.
class InstallationHold {
 public:
  explicit InstallationHold(AppContext& app) : app_(app) {}
  // Copying is ruled out because a second holder would clear the flag while the first still relies
  // on it.
  InstallationHold(const InstallationHold&) = delete;
  InstallationHold& operator=(const InstallationHold&) = delete;
  ~InstallationHold() {
    if (held_) release();
  }
  void release() {
    app_.update_installing.store(false, std::memory_order_release);
    held_ = false;
  }
  // Leaves the flag set and disarms the destructor, so other work stays out while the restart is
  // under way.
  void keep() { held_ = false; }

 private:
  AppContext& app_;
  bool held_ = true;
};

asio::awaitable<json::Ordered> check_for_updates(AppContext& app) {
  const update::Updater updater(app.updates);
  co_return update_info(co_await updater.check());
}

asio::awaitable<json::Ordered> install_update(AppContext& app) {
  // The claim comes before the hold exists. If it throws because another installation is running,
  // no destructor runs that would clear that installation's flag.
  take_installation(app);
  InstallationHold hold(app);
  std::optional<std::string> failure;
  try {
    const update::Updater updater(app.updates);
    const std::optional<update::Offer> offer = co_await updater.check();
    if (!offer) throw Failure("UPDATE_NOT_AVAILABLE");
    std::uint64_t downloaded = 0;
    update::InstallProgress progress;
    // The callback refers to `downloaded` in the coroutine frame, which stays alive while install
    // is awaited.
    progress.received = [&](std::uint64_t length, std::optional<std::uint64_t> total) {
      // The sum stops at the maximum and does not wrap: with room for 5 more and a length of 8,
      // only 5 are added.
      const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - downloaded;
      downloaded += length < room ? length : room;
      send_state(app, "downloading", downloaded, total);
    };
    progress.downloaded = [&] { send_state(app, "installing"); };
    co_await updater.install(*offer, progress);
    log::info("update_installed", {{"version", offer->version}});
    send_state(app, "restartRequired");
    hold.keep();
    // The page learns why it is about to reload before the new image takes the window.
    app.events->flush(kRestartNoticeLimit);
    app.restart(updater.program());
    co_return nullptr;
  } catch (const std::exception& error) {
    failure = failure_code(error);
    log::warn("update_install_failure", {}, *failure);
  }
  send_state(app, "failed");
  // The explicit release also covers an error thrown after keep(), when the destructor would no
  // longer clear the flag.
  hold.release();
  throw Failure(*failure);
}

}  // namespace

asio::awaitable<void> startup_update_check(AppContext& app) {
  try {
    // With automatic checks turned off, the task ends before an Updater is created. Reading the
    // setting is inside the try, so a store error is logged like a failed check.
    if (!settings::dictation_settings(app.store).auto_check_updates) co_return;
    const update::Updater updater(app.updates);
    const std::optional<update::Offer> offer = co_await updater.check();
    if (offer) app.events->emit(kUpdateAvailableEvent, update_info(offer));
  } catch (const std::exception& error) { log::info("startup_update_check_skipped", {}, failure_code(error)); }
}

void register_update_commands(commands::CommandRegistry& registry) {
  registry.add_async("check_for_updates", [](const Call& call) { return check_for_updates(call.app()); });
  registry.add_async("install_update", [](const Call& call) { return install_update(call.app()); });
}

}  // namespace quorvel::update_commands
