/*
 * Hosts the page in a WebKitGTK view and ties it to the program. The order is claim_instance, then
 * surfaces, which creates the main-thread executor and starts loading the page, then run, which
 * puts the view in a window and runs the loop; show_startup_alert replaces run when start-up
 * fails. Calls from the page enter through on_command and return through the reply object, events
 * go out as scripts, and page files and recordings are served through two URI schemes. The
 * callbacks and posted jobs share State by plain reference, so the executor is stopped before
 * State goes.
 */
#include "shell/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>

#include "base/failure.hpp"
#include "base/log.hpp"
#include "shell/apple_sign_in_window.hpp"
#include "shell/application_config.hpp"
#include "shell/bridge.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/glib_main_thread.hpp"
#include "shell/login_window.hpp"
#include "shell/page_assets.hpp"
#include "shell/tray.hpp"
#include "src/app/dispatcher.hpp"
#include "src/storage/startup_alert.hpp"

namespace quorvel::shell {

namespace {

constexpr const char* kPageScheme = "quorvel";
constexpr const char* kAssetScheme = "asset";
constexpr const char* kPageOrigin = "quorvel://localhost/";
// An origin as CORS compares it, without a trailing slash; with one, the allow header would not
// match the page.
constexpr const char* kPageOriginName = "quorvel://localhost";
constexpr const char* kPagePattern = "quorvel://localhost/*";

}  // namespace

// WebKit and GTK callbacks receive this object's address, so it must stay in place for as long as
// the view or the window exists.
struct GtkShell::State {
  GtkApplication* app = nullptr;
  std::vector<std::string> urls;
  std::shared_ptr<GlibMainThread> main_thread;
  std::shared_ptr<RecordingScope> recordings;
  // WebKitGTK's media player loads no custom scheme: the page reads a recording from "asset:" with
  // fetch and plays it from a blob: URL.
  std::string csp = content_security_policy("asset: blob:", "asset:");
  // Borrowed from run's caller, as are the handlers. Until run sets it, commands are answered
  // "SHELL_NOT_READY".
  CommandDispatcher* dispatcher = nullptr;
  const RunHandlers* handlers = nullptr;
  std::vector<std::string> plain_page_origins;
  // Null until build_window, which is how the destructor tells whether the view still has to be
  // discarded.
  GtkWidget* window = nullptr;
  // Owned through a reference of its own until build_window gives the view to the window; after
  // that a borrowed pointer.
  WebKitWebView* view = nullptr;  // the "main" view, the only one with the bridge
  std::unique_ptr<Tray> tray;
  bool english_labels = false;  // the tray's language, as the settings last chose it

  void present() {
    if (window) gtk_window_present(GTK_WINDOW(window));
  }

  void tray_item(std::string_view item) {
    if (item == "show") {
      present();
    } else if (item == "hide") {
      if (window) gtk_widget_hide(window);
    } else if (item == "capture" || item == "insert-ai") {
      // A capture reads the application in front: the window comes forward only once it has, or
      // the capture would find this program in front and nothing to capture.
      std::function<void()> then;
      // The continuation may be called later and on another thread, so it posts to the main thread
      // instead of touching GTK. The weak pointer keeps a stored continuation from prolonging the
      // executor's life, and once the executor has stopped the post is dropped, so `this` is not
      // used.
      if (item == "capture")
        then = [this, thread = std::weak_ptr<GlibMainThread>(main_thread)] {
          if (const auto main = thread.lock()) main->post_main([this] { present(); });
        };
      // For "insert-ai" `then` stays empty, so the handler must test it before calling.
      if (handlers && handlers->tray_item) handlers->tray_item(item, std::move(then));
    } else if (item == "quit") {
      log::info("exit_requested", {{"by", "tray"}});
      // Quitting ends the loop and emits "shutdown", through which run_application calls
      // handlers.exiting.
      g_application_quit(G_APPLICATION(app));
    }
  }
};

namespace {

using State = GtkShell::State;

// Events reach the "main" view on the main thread; before it exists or after the loop they are dropped.
class PageEvents final : public EventSink {
 public:
  PageEvents(State& state, std::shared_ptr<GlibMainThread> main_thread)
      : state_(state), main_thread_(std::move(main_thread)) {}
  void emit(std::string_view event, const json::Ordered& payload) override {
    // The script is built on the calling thread, so the payload need not outlive this call. The
    // view is tested only inside the job, where no other thread can change it.
    main_thread_->post_main([&state = state_, script = event_script(event, payload)] {
      if (!state.view) return;
      webkit_web_view_evaluate_javascript(state.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
  }
  // Scripts run in the order they were handed over: once an empty one has finished, every event
  // before it has reached the page.
  void flush(std::chrono::milliseconds limit) override {
    // The script's completion is delivered by the main loop, so waiting for it on the main thread
    // would block the very thing waited for.
    if (main_thread_->is_main_thread()) return;
    // Shared, because the wait can time out first; the completion callback then still has a live
    // promise to set.
    auto finished = std::make_shared<std::promise<void>>();
    auto done = finished->get_future();
    main_thread_->post_main([&state = state_, finished] {
      if (!state.view) return finished->set_value();
      // The completion callback is a plain C function, so the promise travels as a heap-allocated
      // shared_ptr, which the callback takes over and deletes.
      webkit_web_view_evaluate_javascript(
          state.view, "0", 1, nullptr, nullptr, nullptr,
          [](GObject*, GAsyncResult*, gpointer data) {
            const std::unique_ptr<std::shared_ptr<std::promise<void>>> finished(
                static_cast<std::shared_ptr<std::promise<void>>*>(data));
            (*finished)->set_value();
          },
          new std::shared_ptr<std::promise<void>>(finished));
    });
    // The limit also bounds the wait when the executor has stopped and dropped the job, since then
    // nothing sets the promise.
    done.wait_for(limit);
  }

 private:
  State& state_;
  std::shared_ptr<GlibMainThread> main_thread_;
};

// The tray's labels follow every settings apply; the tray is built with the last choice.
class TrayLabels final : public TrayMenu {
 public:
  TrayLabels(State& state, std::shared_ptr<GlibMainThread> main_thread)
      : state_(state), main_thread_(std::move(main_thread)) {}
  void relabel(bool english) override {
    main_thread_->post_main([&state = state_, english] {
      state.english_labels = english;
      if (state.tray) state.tray->relabel(english);
    });
  }

 private:
  State& state_;
  std::shared_ptr<GlibMainThread> main_thread_;
};

void finish_request(WebKitURISchemeRequest* request, const PageResponse& response) {
  // WebKit reads the stream after this function has returned, when `response` may be gone, so the
  // stream needs its own copy of the body.
  auto* body = new std::string(response.body);
  GInputStream* stream =
      g_memory_input_stream_new_from_data(body->data(), static_cast<gssize>(body->size()), [](gpointer) {});
  // Ties the copy to the stream's lifetime: it is deleted when the last reference to the stream
  // goes, which is why the stream's own free function does nothing.
  g_object_set_data_full(G_OBJECT(stream), "quorvel-body", body,
                         [](gpointer data) { delete static_cast<std::string*>(data); });
  WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
  // WebKit takes the content type as the MIME type itself, and a style sheet named
  // "text/css; charset=utf-8" is refused; the parameters go in the header.
  const std::string mime = response.mime.substr(0, response.mime.find(';'));
  // "text/css; charset=utf-8" becomes "text/css". Without a ";" find gives npos and the whole
  // string is kept.
  webkit_uri_scheme_response_set_content_type(answer, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!response.mime.empty()) soup_message_headers_append(headers, "Content-Type", response.mime.c_str());
  for (const auto& [name, value] : response.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  // The answer takes over the headers, so they are not freed here.
  webkit_uri_scheme_response_set_http_headers(answer, headers);
  webkit_uri_scheme_request_finish_with_response(request, answer);
  // These drop only this function's references; WebKit keeps its own for as long as it reads.
  g_object_unref(answer);
  g_object_unref(stream);
}

void serve_page(WebKitURISchemeRequest* request, gpointer data) {
  auto& state = *static_cast<State*>(data);
  // An exception must not pass through WebKit's C frames, so a failure such as a corrupt asset
  // becomes an empty 500 answer.
  try {
    finish_request(request, page_response(webkit_uri_scheme_request_get_path(request), state.csp));
  } catch (const std::exception& error) {
    log::error("page_request_failed", {}, failure_code(error));
    finish_request(request, {500, "text/plain; charset=utf-8", "", {}});
  }
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto& state = *static_cast<State*>(data);
  // asset://localhost/<percent-encoded absolute path>
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  const char* range = nullptr;
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request))
    range = soup_message_headers_get_one(headers, "Range");
  // Only the leading "/" goes: "/%2Ftmp%2Fa.wav" is handed on as "%2Ftmp%2Fa.wav", still
  // percent-encoded.
  const std::string encoded(path.starts_with('/') ? path.substr(1) : path);
  // An empty range stands for a request without a Range header.
  PageResponse response = state.recordings->serve(encoded, range ? range : "");
  // The page's fetch is cross-origin: it may read the answer and its range.
  response.headers.emplace_back("Access-Control-Allow-Origin", kPageOriginName);
  response.headers.emplace_back("Access-Control-Expose-Headers", "Content-Range");
  finish_request(request, response);
}

// Anything but a string gives an empty result, so a call without a usable "cmd" goes on under an
// empty name.
std::string text_of(JSCValue* value) {
  if (!value || !jsc_value_is_string(value)) return {};
  gchar* text = jsc_value_to_string(value);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// Touches JavaScript objects, so it must run on the main thread. The value built here is released
// once the reply has been given it.
void reply_now(WebKitScriptMessageReply* reply, JSCContext* context, const commands::Answer& answer) {
  const std::string text = json::write(answer_json(answer));
  JSCValue* value = jsc_value_new_from_json(context, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// Answers at once when there is no dispatcher, the message is malformed or the name starts with
// "plugin:"; other commands go to the dispatcher and are answered later. TRUE tells WebKit that
// the message is being handled.
gboolean on_command(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto& state = *static_cast<State*>(data);
  JSCContext* context = jsc_value_get_context(message);
  if (!state.dispatcher) {
    reply_now(reply, context, {false, "SHELL_NOT_READY"});
    return TRUE;
  }
  if (!jsc_value_is_object(message)) {
    reply_now(reply, context, {false, "invalid call: the message is not an object"});
    return TRUE;
  }
  JSCValue* cmd = jsc_value_object_get_property(message, "cmd");
  JSCValue* args = jsc_value_object_get_property(message, "args");
  const std::string name = text_of(cmd);
  // Missing arguments, or arguments that are not an object, reach the command as an empty object.
  std::string args_json = "{}";
  if (args && jsc_value_is_object(args)) {
    gchar* text = jsc_value_to_json(args, 0);
    if (text) args_json = text;
    g_free(text);
  }
  if (cmd) g_object_unref(cmd);
  if (args) g_object_unref(args);

  // Such names never reach the dispatcher: shell_command either serves them or returns nothing,
  // which becomes the "not found" error.
  if (name.starts_with("plugin:")) {
    json::Value parsed;
    try {
      parsed = json::parse_last_key_wins(args_json);
    } catch (const Failure&) { parsed = json::Value::object(); }
    const auto answer = shell_command(name, parsed);
    reply_now(reply, context, answer ? *answer : commands::Answer{false, commands::command_not_found(name)});
    return TRUE;
  }
  // The answer can come after this handler has returned, so the reply and its context each get an
  // extra reference, released in `finish` after the reply.
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  // Weak, so a command still running does not keep the executor alive.
  std::weak_ptr<GlibMainThread> main_thread = state.main_thread;
  state.dispatcher->dispatch(name, args_json, [reply, context, main_thread](commands::Answer answer) {
    auto finish = [reply, context, answer = std::move(answer)] {
      reply_now(reply, context, answer);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    const auto thread = main_thread.lock();
    // An answer given on the main thread is delivered directly; from any other thread it is
    // posted, because reply_now may only run there.
    if (thread && thread->is_main_thread()) {
      finish();
    } else if (thread) {
      thread->post_main(std::move(finish));
    }
  });
  return TRUE;
}

gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer data) {
  auto& state = *static_cast<State*>(data);
  const char* label = gtk_widget_get_name(window);
  // Without a handler the window is hidden and the program goes on, reachable from the tray.
  CloseAnswer answer = CloseAnswer::Hide;
  if (state.handlers && state.handlers->close_requested) answer = state.handlers->close_requested(label ? label : "");
  if (answer == CloseAnswer::Close) return FALSE;
  gtk_widget_hide(window);
  // TRUE stops GTK's default handling, which would destroy the window just hidden.
  return TRUE;
}

// The "main" view with the bridge, loading the page. Made before the application's start-up, so that
// WebKit's processes start beside it; the page itself is served once the event loop runs.
void load_page(State& state) {
  // Ephemeral: the page keeps nothing in browser storage, and WebKit writes no cache or data of its own.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  // Both schemes must be registered before the load below, whose address already uses the first.
  // The handlers get State's address with no destroy function, so WebKit does not own it.
  webkit_web_context_register_uri_scheme(context, kPageScheme, serve_page, &state, nullptr);
  webkit_web_context_register_uri_scheme(context, kAssetScheme, serve_asset, &state, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {kPageScheme, kAssetScheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    // The page and the recordings have different origins, so the page's fetch of "asset:" is a
    // cross-origin request and needs the scheme to allow CORS.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);
  // The shell's start-up script, in the main frame of the page's own origin only.
  const gchar* const page_only[] = {kPagePattern, nullptr};
  WebKitUserScript* startup =
      webkit_user_script_new(std::string(startup_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, page_only, nullptr);
  webkit_user_content_manager_add_script(content, startup);
  webkit_user_script_unref(startup);
  // The part after "::" is kMessageHandler written out; if the two differ, the page's calls never
  // reach on_command.
  g_signal_connect(content, "script-message-with-reply-received::quorvel", G_CALLBACK(on_command), &state);

  // A new widget has a floating reference that its first container would take. Sinking it makes it
  // State's own, so the view can live without a window until build_window or discard_page.
  state.view = WEBKIT_WEB_VIEW(g_object_ref_sink(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr)));
  // The view holds its own references to both, so the local ones can go.
  g_object_unref(content);
  g_object_unref(context);
  webkit_web_view_load_uri(state.view, (std::string(kPageOrigin) + std::string(config::kMainWindow.page)).c_str());
}

// The view of a start-up that ended before the window (its page never ran: the loop did not).
void discard_page(State& state) {
  if (!state.view) return;
  // Destroying makes the widget let go of its resources; the unref then gives up State's
  // reference.
  gtk_widget_destroy(GTK_WIDGET(state.view));
  g_object_unref(state.view);
  state.view = nullptr;
}

// The window "main" around the view, which it owns from now on.
void build_window(State& state) {
  const auto& main = config::kMainWindow;
  state.window = gtk_application_window_new(state.app);
  gtk_window_set_title(GTK_WINDOW(state.window), std::string(main.title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(state.window), main.width, main.height);
  GdkGeometry limits{};
  limits.min_width = main.min_width;
  limits.min_height = main.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(state.window), nullptr, &limits, GDK_HINT_MIN_SIZE);
  if (main.center) gtk_window_set_position(GTK_WINDOW(state.window), GTK_WIN_POS_CENTER);
  // on_delete reads this name back and passes it to close_requested as the window's label.
  gtk_widget_set_name(state.window, std::string(main.label).c_str());
  gtk_container_add(GTK_CONTAINER(state.window), GTK_WIDGET(state.view));
  // The window now holds the view, so State's reference is given up and the window's destruction
  // frees the view.
  g_object_unref(state.view);
  g_signal_connect(state.window, "delete-event", G_CALLBACK(on_delete), &state);
  gtk_widget_show_all(state.window);
}

}  // namespace

GtkShell::GtkShell(std::vector<std::string> sign_in_pages) : state_(std::make_unique<State>()) {
  // Other origins are dropped: the sign-in window loads https addresses anyway, and only plain
  // http needs an explicit permission.
  for (std::string& origin : sign_in_pages)
    if (origin.starts_with("http://")) state_->plain_page_origins.push_back(std::move(origin));
}

GtkShell::~GtkShell() {
  // Stopped first, because queued jobs refer to State and surfaces handed out may still hold the
  // executor after State is gone.
  if (state_->main_thread) state_->main_thread->stop();
  if (!state_->window) discard_page(*state_);
  if (state_->app) g_object_unref(state_->app);
}

bool GtkShell::claim_instance(const std::vector<std::string>& urls) {
  // Kept for run, which hands them to handlers.opened after ready.
  state_->urls = urls;
  // The flag lets the application receive "open", the signal that brings a second process's URLs.
  state_->app = gtk_application_new(std::string(config::kIdentifier).c_str(), G_APPLICATION_HANDLES_OPEN);
  return claim_primary(G_APPLICATION(state_->app), urls);
}

ShellSurfaces GtkShell::surfaces(const std::filesystem::path& recordings) {
  // The executor takes the thread that creates it as the main thread, so surfaces must be called
  // there.
  state_->main_thread = std::make_shared<GlibMainThread>();
  // Set before the page loads, because serve_asset uses it without a null test.
  state_->recordings = std::make_shared<RecordingScope>(recordings);
  load_page(*state_);
  ShellSurfaces out;
  out.events = std::make_unique<PageEvents>(*state_, state_->main_thread);
  out.tray = std::make_unique<TrayLabels>(*state_, state_->main_thread);
  out.asset_scope = scope_for_context(state_->recordings);
  out.main_thread = state_->main_thread;
  out.login_window = make_gtk_login_window(state_->main_thread, state_->app);
  out.apple_window = make_gtk_apple_sign_in_window(state_->main_thread, state_->plain_page_origins);
  return out;
}

void GtkShell::show_startup_alert(std::string_view code) {
  // The dialog runs the loop: the page must not come up behind it.
  discard_page(*state_);
  const storage::StartupAlert alert = storage::startup_alert(code);
  // `code` is a view with no promised terminator, so its length is passed along with the pointer.
  std::fprintf(stderr, "quorvel: %s (%.*s)\n", std::string(alert.message).c_str(), static_cast<int>(code.size()),
               code.data());
  // The message goes through "%s", so a percent sign in it is not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s",
                                             std::string(alert.message).c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", std::string(alert.informative).c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), std::string(alert.button).c_str(), GTK_RESPONSE_CLOSE);
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(config::kProductName).c_str());
  // Runs a nested main loop and returns once the dialog is answered or closed; the dialog must
  // then be destroyed by hand.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

int GtkShell::run(CommandDispatcher& dispatcher, const RunHandlers& handlers) {
  State& state = *state_;
  state.dispatcher = &dispatcher;
  state.handlers = &handlers;
  // Needs the view that surfaces created, and comes before the loop because an activation presents
  // this window.
  build_window(state);
  state.tray = std::make_unique<Tray>(state.english_labels, [&state](std::string_view item) { state.tray_item(item); });
  const int status = run_application(G_APPLICATION(state.app), handlers, state.urls, [&state] { state.present(); });
  // From here queued and later jobs are dropped, so none can reach the tray, view or window while
  // they are taken down.
  state.main_thread->stop();
  state.tray.reset();
  state.handlers = nullptr;
  // Cleared before the window is destroyed, since the window owns the view and the pointer would
  // otherwise outlive it.
  state.view = nullptr;
  if (state.window) gtk_widget_destroy(state.window);
  state.window = nullptr;
  return status;
}

}  // namespace quorvel::shell
