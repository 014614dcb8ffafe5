/*
 * Shows the sign-in page in a window and reports the outcome through the session's callback: the
 * URL of a navigation that starts with the callback prefix, or an error when the user closes the
 * window. start and cancel only post jobs; the session in Shared is read and changed by those jobs
 * and by the window's callbacks. A session that is replaced or cancelled gets no callback.
 */
#include "shell/apple_sign_in_window.hpp"

#include <gtk/gtk.h>

#include <string_view>

#include "shell/sign_in_view.hpp"

namespace quorvel::shell {
namespace {

constexpr std::string_view kCallbackPrefix = "com.halvenmoor.quorvel.macos.auth:";
constexpr const char* kTitle = "阔维 · 通过 Apple 登录";

// The current session, touched on the main thread only.
struct Session {
  std::string attempt_id;
  GtkWidget* window = nullptr;
  AppleSignInWindow::Done done;
};

struct Shared {
  Session current;
  std::vector<std::string> page_origins;
};

// Ends the current session without a completion; the window goes.
void end_current(Shared& shared) {
  GtkWidget* window = shared.current.window;
  // The session is emptied before the window is destroyed, so a callback raised by the destruction
  // finds no session to complete.
  shared.current = Session{};
  if (window) gtk_widget_destroy(window);
}

// Ends the current session with its completion.
void complete(Shared& shared, std::optional<std::string> url, std::optional<std::string> error) {
  // Moved out first, because end_current wipes the session. It is called last, so a callback that
  // starts a new sign-in meets a finished state.
  auto done = std::move(shared.current.done);
  end_current(shared);
  if (done) done(std::move(url), std::move(error));
}

bool loadable(const Shared& shared, std::string_view uri) {
  if (uri.starts_with("https://")) return true;
  for (const std::string& origin : shared.page_origins)
    if (uri.starts_with(origin + "/")) return true;
  return false;
}

bool navigate(std::string_view uri, gpointer data) {
  return !uri.starts_with(kCallbackPrefix) && loadable(*static_cast<const Shared*>(data), uri);
}

// The callback URL ends the session with it; it is never loaded.
void refused(std::string_view uri, gpointer data) {
  if (uri.starts_with(kCallbackPrefix)) complete(*static_cast<Shared*>(data), std::string(uri), std::nullopt);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto& shared = *static_cast<Shared*>(data);
  auto done = std::move(shared.current.done);
  shared.current = Session{};  // the window goes by itself
  if (done) done(std::nullopt, std::string("APPLE_LOGIN_CANCELLED"));
  // FALSE lets GTK go on to destroy the window.
  return FALSE;
}

void open_session(Shared& shared, const std::string& attempt_id, const std::string& url, AppleSignInWindow::Done done) {
  end_current(shared);
  shared.current = Session{attempt_id, nullptr, std::move(done)};
  shared.current.window = open_sign_in_window({kTitle, 480, 640}, url, navigate, refused, on_delete, &shared);
}

class GtkAppleSignInWindow final : public AppleSignInWindow {
 public:
  GtkAppleSignInWindow(std::shared_ptr<runtime::MainThread> main_thread, std::vector<std::string> page_origins)
      : main_thread_(std::move(main_thread)), shared_(std::make_shared<Shared>()) {
    shared_->page_origins = std::move(page_origins);
  }
  ~GtkAppleSignInWindow() override {
    // GTK may be touched on the main thread only, so destruction on another thread leaves the
    // window alone.
    if (main_thread_->is_main_thread()) end_current(*shared_);
  }

  bool start(std::string attempt_id, std::string url, Done done) override {
    if (attempt_id.empty() || url.empty()) return false;
    // The job holds its own reference to Shared, so it can run after this object is gone.
    main_thread_->post_main(
        [shared = shared_, attempt_id = std::move(attempt_id), url = std::move(url), done = std::move(done)]() mutable {
          open_session(*shared, attempt_id, url, std::move(done));
        });
    return true;
  }

  void cancel(std::string attempt_id) override {
    main_thread_->post_main([shared = shared_, attempt_id = std::move(attempt_id)] {
      // An empty id cancels whatever is current. Any other id must match, so a late cancel of an
      // earlier attempt leaves its successor open.
      if (!attempt_id.empty() && attempt_id != shared->current.attempt_id) return;
      end_current(*shared);
    });
  }

 private:
  std::shared_ptr<runtime::MainThread> main_thread_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace

std::unique_ptr<AppleSignInWindow> make_gtk_apple_sign_in_window(std::shared_ptr<runtime::MainThread> main_thread,
                                                                 std::vector<std::string> page_origins) {
  return std::make_unique<GtkAppleSignInWindow>(std::move(main_thread), std::move(page_origins));
}

}  // namespace quorvel::shell
