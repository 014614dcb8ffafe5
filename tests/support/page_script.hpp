// Test support for the harnesses around the GTK window: runs a script in the main window's page once
// it has loaded, as the page's own code runs. The script is a function body (it returns the value of
// an async function expression called with its options); its value is printed as "result <json>", or
// "error <message>" when it throws. While it runs the page talks to the harness through its title:
//   "quorvel-bench-ready"        prints "ready";
//   "quorvel-snapshot NAME"      keeps the view's visible part as NAME.png in the folder
//                                QUORVEL_PAGE_SNAPSHOTS names, prints "snapshot NAME", then calls the
//                                page's window.quorvelSnapshotTaken(NAME).
// Everything here runs on the GTK main loop.
#pragma once

#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "tests/support/script_text.hpp"

namespace quorvel::testing {

namespace page_script_detail {

inline void say(const std::string& line) {
  std::cout << line << std::endl;  // flushed: the harness reads line by line
}

inline void resume_after_snapshot(WebKitWebView* view, const std::string& name) {
  const std::string call = "window.quorvelSnapshotTaken?.(" + std::string("\"") + name + "\")";
  webkit_web_view_evaluate_javascript(view, call.c_str(), static_cast<gssize>(call.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

struct Snapshot {
  WebKitWebView* view;
  std::string name;
};

inline void on_snapshot(GObject* view, GAsyncResult* result, gpointer data) {
  auto* snapshot = static_cast<Snapshot*>(data);
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
  const char* folder = std::getenv("QUORVEL_PAGE_SNAPSHOTS");
  if (surface && folder) {
    std::filesystem::create_directories(folder);
    cairo_surface_write_to_png(surface, (std::filesystem::path(folder) / (snapshot->name + ".png")).c_str());
  }
  if (surface) cairo_surface_destroy(surface);
  g_clear_error(&error);
  say("snapshot " + snapshot->name);
  resume_after_snapshot(snapshot->view, snapshot->name);
  delete snapshot;
}

inline void on_title(WebKitWebView* view, GParamSpec*, gpointer) {
  const gchar* title = webkit_web_view_get_title(view);
  if (!title) return;
  const std::string_view text(title);
  if (text == "quorvel-bench-ready") say("ready");
  constexpr std::string_view kSnapshot = "quorvel-snapshot ";
  if (text.starts_with(kSnapshot)) {
    auto* snapshot = new Snapshot{view, std::string(text.substr(kSnapshot.size()))};
    webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 on_snapshot, snapshot);
  }
}

inline void on_result(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (!value) {
    say(std::string("error ") + (error ? error->message : "unknown"));
    g_clear_error(&error);
    return;
  }
  gchar* json = jsc_value_to_json(value, 0);
  say(std::string("result ") + (json ? json : "null"));
  g_free(json);
  g_object_unref(value);
}

inline WebKitWebView* main_view() {
  WebKitWebView* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item && !found; item = item->next) {
    if (!GTK_IS_BIN(item->data)) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
    if (child && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(windows);
  return found;
}

// Polled on the main loop until the main view has loaded its page; then runs the script once.
inline gboolean run_when_loaded(gpointer data) {
  auto* body = static_cast<std::string*>(data);
  WebKitWebView* view = main_view();
  if (!view || webkit_web_view_is_loading(view) || !webkit_web_view_get_uri(view)) return G_SOURCE_CONTINUE;
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), nullptr);
  webkit_web_view_call_async_javascript_function(view, body->c_str(), static_cast<gssize>(body->size()), nullptr,
                                                 nullptr, nullptr, nullptr, on_result, nullptr);
  delete body;
  return G_SOURCE_REMOVE;
}

}  // namespace page_script_detail

// Runs the function expression `script` with `options` (a JavaScript expression) in the main window's
// page once it has loaded. Call on the main thread before or while its loop runs.
inline void run_page_script(const std::string& script, const std::string& options) {
  auto* body = new std::string("return await (" + script + ")(" + options + ");");
  g_timeout_add(50, page_script_detail::run_when_loaded, body);
}

}  // namespace quorvel::testing
