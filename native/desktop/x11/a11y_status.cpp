/*
 * Asks the accessibility launcher over D-Bus for one boolean property, or sets it and then reads
 * it back. Both entry points open a private connection, make their requests on it, then close and
 * release it, so nothing is kept between calls. Any failure on the way, from a missing bus to a
 * late reply, ends as false.
 */
#include "native/desktop/x11/a11y_status.hpp"

#include <gio/gio.h>

#include <string_view>

namespace quorvel::native::x11 {
namespace {

constexpr const char* kLauncher = "org.a11y.Bus";
constexpr const char* kLauncherPath = "/org/a11y/bus";
constexpr const char* kStatusInterface = "org.a11y.Status";
constexpr const char* kEnabledProperty = "IsEnabled";

// A private connection to the session bus of the environment; null without one.
GDBusConnection* session_bus() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!address) return nullptr;
  // An autolaunch address would start a bus of its own: there is no session bus to ask.
  if (std::string_view(address).starts_with("autolaunch:")) {
    g_free(address);
    return nullptr;
  }
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  // With exit-on-close set, GIO would end the whole process when the bus goes away.
  if (connection) g_dbus_connection_set_exit_on_close(connection, FALSE);
  return connection;
}

GVariant* call_properties(GDBusConnection* connection, const char* method, GVariant* parameters,
                          const GVariantType* reply, std::chrono::milliseconds timeout) {
  return g_dbus_connection_call_sync(connection, kLauncher, kLauncherPath, "org.freedesktop.DBus.Properties", method,
                                     parameters, reply, G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(timeout.count()),
                                     nullptr, nullptr);
}

bool read_enabled(GDBusConnection* connection, std::chrono::milliseconds timeout) {
  GVariant* answer = call_properties(connection, "Get", g_variant_new("(ss)", kStatusInterface, kEnabledProperty),
                                     G_VARIANT_TYPE("(v)"), timeout);
  if (!answer) return false;
  GVariant* value = nullptr;
  // Unpacking gives a reference of its own, so the value and the answer are released separately.
  g_variant_get(answer, "(v)", &value);
  // The type is checked first because a "v" may hold anything and g_variant_get_boolean accepts
  // only a boolean.
  const bool enabled = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  if (value) g_variant_unref(value);
  g_variant_unref(answer);
  return enabled;
}

}  // namespace

bool a11y_enabled(std::chrono::milliseconds timeout) {
  GDBusConnection* connection = session_bus();
  if (!connection) return false;
  const bool enabled = read_enabled(connection, timeout);
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  return enabled;
}

bool enable_a11y(std::chrono::milliseconds timeout) {
  GDBusConnection* connection = session_bus();
  if (!connection) return false;
  GVariant* answer = call_properties(
      connection, "Set", g_variant_new("(ssv)", kStatusInterface, kEnabledProperty, g_variant_new_boolean(TRUE)),
      nullptr, timeout);
  // The reply to Set decides nothing; the read that follows does. A failed Set thus still gives
  // true if the property was already on, and the two requests together may take twice the
  // time-out.
  if (answer) g_variant_unref(answer);
  const bool enabled = read_enabled(connection, timeout);
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  return enabled;
}

}  // namespace quorvel::native::x11
