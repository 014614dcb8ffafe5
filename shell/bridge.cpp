/*
 * Connects a GApplication to the program's handlers and serves the page's calls to the shell.
 * claim_primary comes first: after false another process has been given the URLs, after true
 * run_application may run the loop. The callbacks of that loop share one Loop on run_application's
 * stack, so all of them are taken off before it returns. The remaining functions keep no state and
 * turn events, answers and link requests into what the page or the desktop takes.
 */
#include "shell/bridge.hpp"

#include <gio/gio.h>
#include <glib-unix.h>

#include <csignal>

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
  // Writing the name as a JSON string supplies the quotes and escapes that make it a valid script
  // literal.
  const std::string name = json::write(json::Ordered(std::string(event)));
  // Event "x" with payload {} gives window.__quorvelEvent&&window.__quorvelEvent("x",{}); which
  // does nothing while the page has not yet defined the function.
  return "window." + std::string(kEventFunction) + "&&window." + std::string(kEventFunction) + "(" + name + "," +
         json::write(payload) + ");";
}

bool claim_primary(GApplication* app, const std::vector<std::string>& urls) {
  GError* error = nullptr;
  if (!g_application_register(app, nullptr, &error)) {
    log::warn("instance_claim_failed", {{"reason", error ? error->message : "unknown"}});
    g_clear_error(&error);
    // A failed registration counts as primary, so the program still starts without a session bus.
    return true;
  }
  if (!g_application_get_is_remote(app)) return true;
  if (urls.empty()) {
    g_application_activate(app);
  } else {
    std::vector<GFile*> files;
    for (const auto& url : urls) files.push_back(g_file_new_for_uri(url.c_str()));
    g_application_open(app, files.data(), static_cast<gint>(files.size()), "");
    // The GFile objects belong to this function; the open call does not take them over.
    for (GFile* file : files) g_object_unref(file);
  }
  // The request to the other process is only queued so far. The flush sends it before this
  // process, told false, can exit.
  if (GDBusConnection* bus = g_application_get_dbus_connection(app))
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  return false;
}

namespace {

struct Loop {
  GApplication* app;
  const RunHandlers& handlers;
  const std::vector<std::string>& urls;
  std::function<void()> activate;
  bool exited = false;

  void exiting() {
    // A signal, the "shutdown" handler and the end of the loop can all arrive here; the exchange
    // lets only the first through.
    if (std::exchange(exited, true)) return;
    if (handlers.exiting) handlers.exiting();
  }
};

std::vector<std::string> uris_of(GFile** files, gint count) {
  std::vector<std::string> urls;
  for (gint i = 0; i < count; ++i) {
    // The returned string is newly allocated and must be freed; g_free accepts null.
    gchar* uri = g_file_get_uri(files[i]);
    if (uri) urls.emplace_back(uri);
    g_free(uri);
  }
  return urls;
}

}  // namespace

int run_application(GApplication* app, const RunHandlers& handlers, const std::vector<std::string>& urls,
                    std::function<void()> activate) {
  Loop loop{app, handlers, urls, std::move(activate)};
  const gulong activated = g_signal_connect(app, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                                              auto& l = *static_cast<Loop*>(data);
                                              if (l.activate) l.activate();
                                            }),
                                            &loop);
  const gulong opened =
      g_signal_connect(app, "open", G_CALLBACK(+[](GApplication*, GFile** files, gint count, gchar*, gpointer data) {
                         auto& l = *static_cast<Loop*>(data);
                         if (l.handlers.opened) l.handlers.opened(uris_of(files, count));
                       }),
                       &loop);
  const gulong shutdown = g_signal_connect(
      app, "shutdown", G_CALLBACK(+[](GApplication*, gpointer data) { static_cast<Loop*>(data)->exiting(); }), &loop);
  auto on_signal = +[](gpointer data) -> gboolean {
    auto& l = *static_cast<Loop*>(data);
    log::info("exit_requested", {{"by", "signal"}});
    l.exiting();
    g_application_quit(l.app);
    // The source stays installed, so the g_source_remove after the loop still finds its id even
    // when a signal has come.
    return G_SOURCE_CONTINUE;
  };
  const guint interrupt = g_unix_signal_add(SIGINT, on_signal, &loop);
  const guint terminate = g_unix_signal_add(SIGTERM, on_signal, &loop);
  // Default priority instead of idle priority, so a steady flow of ordinary events cannot keep
  // postponing ready. It runs once and removes itself.
  const guint ready = g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        auto& l = *static_cast<Loop*>(data);
        if (l.handlers.ready) l.handlers.ready();
        if (!l.urls.empty() && l.handlers.opened) l.handlers.opened(l.urls);
        return G_SOURCE_REMOVE;
      },
      &loop, nullptr);
  // The hold keeps the application from ending merely because it has no window or other user left.
  g_application_hold(app);
  char name[] = "quorvel";
  // Only a program name is passed, so GApplication begins with an activation; the URLs of the
  // start travel through the ready source instead.
  char* argv[] = {name, nullptr};
  const int status = g_application_run(app, 1, argv);
  // Covers a run that ended without a signal or "shutdown", and does nothing if exiting has
  // already run.
  loop.exiting();
  g_source_remove(interrupt);
  g_source_remove(terminate);
  // Usually the ready source has run and is gone, and removing an unknown id would make GLib
  // complain, so it is looked up first.
  if (GSource* pending = g_main_context_find_source_by_id(nullptr, ready)) g_source_destroy(pending);
  g_signal_handler_disconnect(app, activated);
  g_signal_handler_disconnect(app, opened);
  g_signal_handler_disconnect(app, shutdown);
  return status;
}

bool opener_allows(std::string_view url) {
  const auto colon = url.find(':');
  // "example.com" has no colon and ":x" has an empty scheme; both are refused.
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
  // Arguments that are not an object are handled like a missing url, and both get the same error.
  const auto url = args.is_object() ? args.find("url") : args.end();
  if (url == args.end() || !url->is_string())
    return commands::Answer{false, "invalid args `url` for command `open_url`"};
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
