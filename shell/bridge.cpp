#include "shell/bridge.hpp"

#include <gio/gio.h>

#include <optional>

#include "base/log.hpp"
#include "shell/application_config.hpp"

namespace quorvel::shell {

json::Ordered answer_json(const commands::Answer& answer) {
  json::Ordered object = json::Ordered::object();
  object[answer.ok ? "ok" : "err"] = answer.value;
  return object;
}

std::string event_script(std::string_view event, const json::Ordered& payload) {
  const std::string name = json::write(json::Ordered(std::string(event)));
  return "window." + std::string(kEventFunction) + "&&window." + std::string(kEventFunction) + "(" + name + "," +
         json::write(payload) + ");";
}

bool claim_primary(GApplication* app, const std::vector<std::string>& urls) {
  GError* error = nullptr;
  if (!g_application_register(app, nullptr, &error)) {
    log::warn("instance_claim_failed", {{"reason", error ? error->message : "unknown"}});
    g_clear_error(&error);
    return true;
  }
  if (!g_application_get_is_remote(app)) return true;
  if (urls.empty()) {
    g_application_activate(app);
  } else {
    std::vector<GFile*> files;
    for (const auto& url : urls) files.push_back(g_file_new_for_uri(url.c_str()));
    g_application_open(app, files.data(), static_cast<gint>(files.size()), "");
    for (GFile* file : files) g_object_unref(file);
  }
  if (GDBusConnection* bus = g_application_get_dbus_connection(app)) g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  return false;
}

bool opener_allows(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view scheme = url.substr(0, colon);
  for (const std::string_view allowed : config::kOpenerSchemes) {
    if (scheme != allowed) continue;
    // http and https name a host; mailto and tel take their address right after the colon.
    if ((scheme == "http" || scheme == "https") && !url.substr(colon).starts_with("://")) return false;
    return true;
  }
  return false;
}

std::optional<commands::Answer> shell_command(std::string_view name, const json::Value& args) {
  if (name != "plugin:opener|open_url") return std::nullopt;
  const auto url = args.is_object() ? args.find("url") : args.end();
  if (url == args.end() || !url->is_string()) return commands::Answer{false, "invalid args `url` for command `open_url`"};
  const std::string& text = url->get_ref<const std::string&>();
  if (!opener_allows(text)) return commands::Answer{false, "OPENER_URL_NOT_ALLOWED"};
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
    log::warn("opener_failed", {}, "OPENER_FAILED");
    g_clear_error(&error);
    return commands::Answer{false, "OPENER_FAILED"};
  }
  return commands::Answer{true, nullptr};
}

}  // namespace quorvel::shell
