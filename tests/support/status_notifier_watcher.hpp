// The desktop's tray host as a test plays it: a minimal StatusNotifierWatcher on the session bus that
// records the items that register, and a reader of an item's menu over com.canonical.dbusmenu (its
// labels by item, and a click on one of them).
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/bus_service.hpp"

namespace quorvel::testing {

class StatusNotifierWatcher {
 public:
  struct Item {
    std::string sender;  // the item's unique bus name
    std::string path;    // its object path (a bus name alone means the standard path)
  };

  explicit StatusNotifierWatcher(const std::string& address)
      : service_(address, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kInterface,
                 [this](const char* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
                   on_call(method, parameters, invocation);
                 }) {}

  bool ready() const { return service_.ready(); }

  // The item that registered last, if any.
  std::optional<Item> latest_item() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    return items_.back();
  }

  // The first item that registered within `timeout`.
  std::optional<Item> wait_for_item(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) return items_.front();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

 private:
  static constexpr const char* kInterface =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
      "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
      "</interface></node>";

  void on_call(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      Item item{g_dbus_method_invocation_get_sender(invocation), service ? service : ""};
      if (!item.path.starts_with('/')) item.path = "/StatusNotifierItem";
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  std::mutex mutex_;
  std::vector<Item> items_;
  BusService service_;
};

// A tray item's properties and menu, read over a connection of the test's own.
class TrayItemReader {
 public:
  TrayItemReader(const std::string& address, StatusNotifierWatcher::Item item)
      : bus_(connect_to_bus(address.c_str())), item_(std::move(item)) {}
  ~TrayItemReader() {
    if (bus_) g_object_unref(bus_);
  }
  TrayItemReader(const TrayItemReader&) = delete;
  TrayItemReader& operator=(const TrayItemReader&) = delete;

  // A string or object-path property of org.kde.StatusNotifierItem.
  std::string property(const char* name) const {
    GVariant* reply =
        g_dbus_connection_call_sync(bus_, item_.sender.c_str(), item_.path.c_str(), "org.freedesktop.DBus.Properties",
                                    "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name),
                                    G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 30'000, nullptr, nullptr);
    if (!reply) return {};
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string text = value && (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
                                 g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
                           ? g_variant_get_string(value, nullptr)
                           : "";
    if (value) g_variant_unref(value);
    g_variant_unref(reply);
    return text;
  }

  // The menu's top-level items as (dbusmenu id, label), in menu order.
  std::vector<std::pair<int, std::string>> menu() const {
    std::vector<std::pair<int, std::string>> out;
    const std::string path = property("Menu");
    if (path.empty()) return out;
    const gchar* wanted[] = {"label", nullptr};
    GVariant* reply =
        g_dbus_connection_call_sync(bus_, item_.sender.c_str(), path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                    g_variant_new("(ii^as)", 0, 1, wanted), G_VARIANT_TYPE("(u(ia{sv}av))"),
                                    G_DBUS_CALL_FLAGS_NONE, 30'000, nullptr, nullptr);
    if (!reply) return out;
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      GVariant* props = nullptr;
      GVariant* grand = nullptr;
      g_variant_get(child, "(i@a{sv}@av)", &id, &props, &grand);
      const gchar* label = nullptr;
      if (!g_variant_lookup(props, "label", "&s", &label)) label = "";
      out.emplace_back(id, label);
      g_variant_unref(props);
      g_variant_unref(grand);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return out;
  }

  // Clicks the menu item with dbusmenu `id`; false when the item did not take the event.
  bool click(int id) const {
    const std::string path = property("Menu");
    GVariant* reply =
        g_dbus_connection_call_sync(bus_, item_.sender.c_str(), path.c_str(), "com.canonical.dbusmenu", "Event",
                                    g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 30'000, nullptr, nullptr);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
  }

 private:
  GDBusConnection* bus_;
  StatusNotifierWatcher::Item item_;
};

}  // namespace quorvel::testing
