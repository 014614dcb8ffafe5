#include "native/desktop/x11/bus_signals.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvel::native::x11 {

struct BusSignals::State {
  std::function<void(WorkspaceNotice)> notify;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::vector<std::pair<GDBusConnection*, guint>> subscriptions;
  std::mutex mutex;
  std::condition_variable ready_changed;
  bool ready = false;
  std::thread thread;
};

namespace {

struct Subscription {
  GBusType bus;
  const char* interface;
  const char* member;
  WorkspaceNotice notice;
  bool needs_true;  // the signal carries a boolean that must be true
};

constexpr Subscription kSubscriptions[] = {
    {G_BUS_TYPE_SYSTEM, "org.freedesktop.login1.Manager", "PrepareForSleep", WorkspaceNotice::WillSleep, true},
    {G_BUS_TYPE_SYSTEM, "org.freedesktop.login1.Session", "Lock", WorkspaceNotice::ScreenLocked, false},
    {G_BUS_TYPE_SESSION, "org.freedesktop.ScreenSaver", "ActiveChanged", WorkspaceNotice::ScreenLocked, true},
    {G_BUS_TYPE_SESSION, "org.gnome.ScreenSaver", "ActiveChanged", WorkspaceNotice::ScreenLocked, true},
};

struct Handler {
  BusSignals::State* state;
  const Subscription* subscription;
};

void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               gpointer data) {
  const auto* handler = static_cast<Handler*>(data);
  if (handler->subscription->needs_true) {
    gboolean value = FALSE;
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    g_variant_get(parameters, "(b)", &value);
    if (!value) return;
  }
  handler->state->notify(handler->subscription->notice);
}

void run(BusSignals::State* state) {
  g_main_context_push_thread_default(state->context);
  for (const auto& subscription : kSubscriptions) {
    GError* error = nullptr;
    GDBusConnection* connection = g_bus_get_sync(subscription.bus, nullptr, &error);
    if (!connection) {
      if (error) g_error_free(error);
      continue;
    }
    auto* handler = new Handler{state, &subscription};
    const guint id = g_dbus_connection_signal_subscribe(
        connection, nullptr, subscription.interface, subscription.member, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        on_signal, handler, [](gpointer data) { delete static_cast<Handler*>(data); });
    state->subscriptions.emplace_back(connection, id);
  }
  {
    std::lock_guard lock(state->mutex);
    state->ready = true;
  }
  state->ready_changed.notify_all();
  g_main_loop_run(state->loop);
  for (auto& [connection, id] : state->subscriptions) {
    g_dbus_connection_signal_unsubscribe(connection, id);
    g_object_unref(connection);
  }
  // Let the unsubscriptions free their handlers.
  while (g_main_context_iteration(state->context, FALSE)) {
  }
  g_main_context_pop_thread_default(state->context);
}

}  // namespace

BusSignals::BusSignals(std::function<void(WorkspaceNotice)> notify) : state_(std::make_unique<State>()) {
  state_->notify = std::move(notify);
  state_->context = g_main_context_new();
  state_->loop = g_main_loop_new(state_->context, FALSE);
  state_->thread = std::thread(run, state_.get());
  std::unique_lock lock(state_->mutex);
  state_->ready_changed.wait(lock, [&] { return state_->ready; });
}

BusSignals::~BusSignals() {
  g_main_context_invoke(
      state_->context,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      state_->loop);
  state_->thread.join();
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
}

}  // namespace quorvel::native::x11
