#include "native/desktop/x11/bus_signals.hpp"

#include <gio/gio.h>

#include <string>
#include <thread>
#include <vector>

#include "base/mutex.hpp"

namespace quorvel::native::x11 {

struct BusSignals::State {
  std::function<void(WorkspaceNotice)> notify;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::vector<std::pair<GDBusConnection*, guint>> subscriptions;
  Mutex mutex;
  ConditionVariable ready_changed;
  bool ready QV_GUARDED_BY(mutex) = false;
  std::thread thread;
};

namespace {

struct Subscription {
  GBusType bus;
  const char* sender;  // the well-known name whose owner alone may send it
  const char* interface;
  const char* member;
  bool own_session;  // only the signal of this process's login session
  WorkspaceNotice notice;
  bool needs_true;  // the signal carries a boolean that must be true
};

// Any client of a bus may send a signal with any interface and member, and every user's session has
// a Lock of its own: only the service's owner counts, and only for the session this program runs in.
constexpr Subscription kSubscriptions[] = {
    {G_BUS_TYPE_SYSTEM, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep", false,
     WorkspaceNotice::WillSleep, true},
    {G_BUS_TYPE_SYSTEM, "org.freedesktop.login1", "org.freedesktop.login1.Session", "Lock", true,
     WorkspaceNotice::ScreenLocked, false},
    {G_BUS_TYPE_SESSION, "org.freedesktop.ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged", false,
     WorkspaceNotice::ScreenLocked, true},
    {G_BUS_TYPE_SESSION, "org.gnome.ScreenSaver", "org.gnome.ScreenSaver", "ActiveChanged", false,
     WorkspaceNotice::ScreenLocked, true},
};

constexpr int kSessionLookupTimeoutMs = 2000;

// The object path of this process's login session ("auto": the caller's session, else the user's
// display session), or empty when logind does not know one.
std::string own_session_path(GDBusConnection* system_bus) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      system_bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "GetSession",
      g_variant_new("(s)", "auto"), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kSessionLookupTimeoutMs,
      nullptr, &error);
  if (!reply) {
    if (error) g_error_free(error);
    return {};
  }
  const gchar* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  std::string answer = path ? path : "";
  g_variant_unref(reply);
  return answer;
}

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
    // A bus that goes away ends only its signals, not the program (the shared connection would raise
    // SIGTERM otherwise).
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    std::string path;
    if (subscription.own_session) {
      path = own_session_path(connection);
      if (path.empty()) {
        g_object_unref(connection);
        continue;
      }
    }
    auto* handler = new Handler{state, &subscription};
    const guint id = g_dbus_connection_signal_subscribe(connection, subscription.sender, subscription.interface,
                                                        subscription.member, path.empty() ? nullptr : path.c_str(),
                                                        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, handler,
                                                        [](gpointer data) { delete static_cast<Handler*>(data); });
    state->subscriptions.emplace_back(connection, id);
  }
  {
    MutexLock lock(state->mutex);
    state->ready = true;
  }
  state->ready_changed.notify_all();
  g_main_loop_run(state->loop);
  for (auto& [connection, id] : state->subscriptions) {
    g_dbus_connection_signal_unsubscribe(connection, id);
    g_object_unref(connection);
  }
  // Let the unsubscriptions free their handlers.
  while (g_main_context_iteration(state->context, FALSE)) {}
  g_main_context_pop_thread_default(state->context);
}

}  // namespace

BusSignals::BusSignals(std::function<void(WorkspaceNotice)> notify) : state_(std::make_unique<State>()) {
  state_->notify = std::move(notify);
  state_->context = g_main_context_new();
  state_->loop = g_main_loop_new(state_->context, FALSE);
  state_->thread = std::thread(run, state_.get());
  MutexLock lock(state_->mutex);
  state_->ready_changed.wait(state_->mutex, [&]() QV_REQUIRES(state_->mutex) { return state_->ready; });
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
