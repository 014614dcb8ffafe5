// D-Bus peers of a test's own on a private or session bus: a connection that owns a well-known
// name and sends signals from it, and a service that serves one object on a thread of its own.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <future>
#include <string>
#include <thread>

namespace quorvel::testing {

// A new client connection to the message bus at `address`; null when it cannot connect.
inline GDBusConnection* connect_to_bus(const char* address) {
  return g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// Asks the bus for `name` without queueing; true when `bus` is now its primary owner.
inline bool own_bus_name(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, nullptr);
  if (!reply) return false;
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  return answer == 1;  // the primary owner
}

// Sends a signal (`parameters` may be null) and waits until the bus has it.
inline void emit_and_flush(GDBusConnection* bus, const char* path, const char* interface, const char* member,
                           GVariant* parameters) {
  g_dbus_connection_emit_signal(bus, nullptr, path, interface, member, parameters, nullptr);
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

// A service on the bus at `address` under the well-known `name`: one object at `path` with the first
// interface of `interface_xml`. Its method calls reach `on_call` on the service's own thread, which
// runs from construction to destruction; a test's state that `on_call` uses must outlive the service.
class BusService {
 public:
  using Call = std::function<void(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation)>;

  BusService(const std::string& address, const char* name, const char* path, const char* interface_xml, Call on_call)
      : on_call_(std::move(on_call)) {
    std::promise<bool> started;
    auto ready = started.get_future();
    thread_ = std::thread(
        [this, address, name, path, interface_xml, &started] { run(address, name, path, interface_xml, started); });
    ready_ = ready.get();
  }
  ~BusService() {
    if (loop_)
      g_main_context_invoke(
          context_,
          [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
    thread_.join();
  }
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  // Connected, the object registered and the name owned.
  bool ready() const { return ready_; }
  void emit(const char* path, const char* interface, const char* member, GVariant* parameters) {
    emit_and_flush(bus_, path, interface, member, parameters);
  }

 private:
  void run(const std::string& address, const char* name, const char* path, const char* interface_xml,
           std::promise<bool>& started) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    bus_ = connect_to_bus(address.c_str());
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(interface_xml, nullptr);
    static const GDBusInterfaceVTable vtable{&BusService::dispatch, nullptr, nullptr, {}};
    bool ok = bus_ != nullptr && info != nullptr &&
              g_dbus_connection_register_object(bus_, path, info->interfaces[0], &vtable, this, nullptr, nullptr) != 0;
    ok = ok && own_bus_name(bus_, name);
    if (ok) loop_ = g_main_loop_new(context_, FALSE);
    started.set_value(ok);
    if (loop_) {
      g_main_loop_run(loop_);
      g_main_loop_unref(loop_);
    }
    if (info) g_dbus_node_info_unref(info);
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  static void dispatch(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    static_cast<BusService*>(self)->on_call_(method, parameters, invocation);
  }

  Call on_call_;
  bool ready_ = false;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;
};

}  // namespace quorvel::testing
