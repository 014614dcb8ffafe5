// quorvel-bridge-probe: the program's own start-up and run (quorvel::run, every command dispatched)
// in either window shell, as a harness for the bridge tests and benchmarks. Its keychain is in
// memory and its service origin a loopback port nobody listens on; HOME names its folders.
//   quorvel-bridge-probe --web-shell             prints the page's address, as quorvel --web-shell
//   quorvel-bridge-probe --script FILE OPTIONS   GtkShell: once the main view has loaded, runs the page
//                                                script FILE (an async function expression) with the
//                                                JSON OPTIONS in it and prints "result <json>"
// With QUORVEL_PROBE_SERVICE_ORIGIN=http://127.0.0.1:PORT its service is a fake there, whose stand-in
// sign-in pages the sign-in windows load. Standard output also says "ready" when the page sets its title to
// "quorvel-bench-ready"; a line "burst N" on standard input emits N "quorvel://update-state" events, downloaded 1 to N,
// through the shell, then prints "burst-sent". With QUORVEL_PROBE_RECORDING=FILE history holds one record whose
// retained recording is a copy of FILE, as a transcribed file leaves it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "base/posix_file.hpp"
#include "base/uuid.hpp"
#include "native/platform.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/web_shell.hpp"
#include "src/app/app_context.hpp"
#include "src/app/run.hpp"
#include "src/history/storage.hpp"
#include "src/platform/app_dirs.hpp"
#include "src/platform/memory_keychain.hpp"
#include "src/platform/native_services.hpp"
#include "src/platform/process_setup.hpp"

namespace {

using namespace quorvel;

struct Script {
  std::string body;  // a function body: runs the expression with the options and returns its value
  bool started = false;
};

void say(const std::string& line) {
  std::cout << line << std::endl;  // flushed: the harness reads line by line
}

void on_title(WebKitWebView* view, GParamSpec*, gpointer) {
  const gchar* title = webkit_web_view_get_title(view);
  if (title && std::string_view(title) == "quorvel-bench-ready") say("ready");
}

void on_result(GObject* view, GAsyncResult* result, gpointer) {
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

WebKitWebView* main_view() {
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
gboolean run_when_loaded(gpointer data) {
  auto& script = *static_cast<Script*>(data);
  WebKitWebView* view = main_view();
  if (!view || webkit_web_view_is_loading(view) || !webkit_web_view_get_uri(view)) return G_SOURCE_CONTINUE;
  script.started = true;
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), nullptr);
  webkit_web_view_call_async_javascript_function(view, script.body.c_str(), static_cast<gssize>(script.body.size()),
                                                 nullptr, nullptr, nullptr, nullptr, on_result, nullptr);
  return G_SOURCE_REMOVE;
}

// Bursts asked for on standard input, sent from this thread as the back end sends its events.
void serve_bursts(AppContext& app) {
  std::thread([&app] {
    for (std::string line; std::getline(std::cin, line);) {
      if (!line.starts_with("burst ")) continue;
      const int count = std::stoi(line.substr(6));
      for (int i = 1; i <= count; ++i)
        app.events->emit("quorvel://update-state",
                         json::Ordered{{"phase", "downloading"}, {"downloaded", i}, {"total", count}});
      say("burst-sent");
    }
  }).detach();
}

// A completed record of an imported file, its audio the copy "<id>.<extension>" in history-audio.
void keep_recording(AppContext& app, const std::filesystem::path& source) {
  history::HistoryRecord record;
  record.id = uuid::hyphenated(uuid::random_v4());
  record.created_at = std::time(nullptr);
  record.final_text = "a kept recording";
  record.preview = record.final_text;
  record.event_type = "dictation";
  record.status = "completed";
  record.operation = "audio_import";
  const std::filesystem::path folder = app.store.history_audio_dir();
  posix::make_private_directory(folder);
  const std::filesystem::path audio = folder / (record.id + source.extension().string());
  std::filesystem::copy_file(source, audio);
  std::filesystem::permissions(audio, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  record.audio_path = audio.string();
  if (!history::save_history_record(app.store, record)) throw std::runtime_error("history is off");
}

std::string read_file(const char* path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  std::string out = text.str();
  while (!out.empty() && (out.back() == '\n' || out.back() == ';')) out.pop_back();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  platform::prepare_process();
  const bool web = argc == 2 && std::string_view(argv[1]) == "--web-shell";
  const bool gtk = argc == 4 && std::string_view(argv[1]) == "--script";
  if (!web && !gtk) {
    std::cerr << "usage: quorvel-bridge-probe --web-shell | --script FILE OPTIONS\n";
    return 2;
  }
  native::install_platform(native::Platform::open(native::PlatformOptions::from_environment()));
  const platform::NativeKeychainBinding keychain(std::make_shared<platform::MemoryKeychain>());
  const char* fake = std::getenv("QUORVEL_PROBE_SERVICE_ORIGIN");
  if (fake && !std::string_view(fake).starts_with("http://127.0.0.1:")) {
    std::cerr << "quorvel-bridge-probe: QUORVEL_PROBE_SERVICE_ORIGIN must be http://127.0.0.1:PORT\n";
    return 2;
  }
  std::vector<std::string> sign_in_pages;
  if (fake) sign_in_pages.emplace_back(fake);
  std::unique_ptr<Shell> shell;
  if (web) shell = std::make_unique<shell::WebShell>(shell::WebShellOptions{0, {}});
  else shell = std::make_unique<shell::GtkShell>(std::move(sign_in_pages));

  Script script;
  if (gtk) script.body = "return await (" + read_file(argv[2]) + ")(" + argv[3] + ");";
  RunConfig config;
  config.dirs = platform::AppDirs::from_environment();
  config.model_table = std::nullopt;
  config.service = GatewayConfig::product();
  config.service.origin = "http://127.0.0.1:9";
  if (fake) config.service.origin = config.service.wechat_page_origin = config.service.apple_page_origin = fake;
  config.prepare = [&](AppContext& app) {
    serve_bursts(app);
    if (const char* recording = std::getenv("QUORVEL_PROBE_RECORDING")) keep_recording(app, recording);
    if (gtk) g_timeout_add(50, run_when_loaded, &script);
  };
  return run(*shell, std::move(config));
}
