// The window shell as the application sees it: the single-instance claim, the surfaces the context
// is built with (page events, tray labels, the page's asset scope, the main thread), the start-up
// alert and the event loop that delivers the page's commands to a CommandDispatcher. Implemented in
// shell/ (GtkShell, WebShell); src/ never includes shell/. Every member is called on the main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/app/apple_sign_in_window.hpp"
#include "src/app/event_sink.hpp"
#include "src/app/login_window.hpp"
#include "src/app/surfaces.hpp"
#include "src/runtime/main_thread.hpp"

namespace quorvel {

class CommandDispatcher;

// What the shell hands the context: each one forwards to the shell for the life of the process.
struct ShellSurfaces {
  std::unique_ptr<EventSink> events;
  std::unique_ptr<TrayMenu> tray;
  std::unique_ptr<AssetScope> asset_scope;
  std::unique_ptr<LoginWindow> login_window;
  std::unique_ptr<AppleSignInWindow> apple_window;
  std::shared_ptr<runtime::MainThread> main_thread;
};

// What becomes of a window the user asked to close.
enum class CloseAnswer { Close, Hide };

// The application's answers to the shell's run and window events, all called on the main thread.
struct RunHandlers {
  std::function<void()> ready;                                         // once, when the event loop is ready
  std::function<void(const std::vector<std::string>&)> opened;         // URLs handed to the application
  std::function<void()> exiting;                                       // the exit request and the exit
  std::function<CloseAnswer(std::string_view label)> close_requested;  // the window with this label
  // "capture" and "insert-ai" (the shell does the rest); `then`, when given, is called on any thread
  // once the item's action has read the desktop it acts on (the application in front).
  std::function<void(std::string_view item, std::function<void()> then)> tray_item;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Claims this user's single instance before anything touches the data folder. False when another
  // instance runs: the arguments (URLs) were handed to it and this process must end.
  virtual bool claim_instance(const std::vector<std::string>& urls) = 0;

  // The surfaces for the context; called once, after claim_instance succeeded. `recordings` is the
  // folder of retained recordings, the only files the page may load.
  virtual ShellSurfaces surfaces(const std::filesystem::path& recordings) = 0;

  // Shows the start-up alert for `code` and returns once the user closed it (or at once where no
  // one can be asked: then it is written to standard error).
  virtual void show_startup_alert(std::string_view code) = 0;

  // Opens the main window with the page and runs the event loop, delivering every command to
  // `dispatcher`, until the application exits; the process's exit status.
  virtual int run(CommandDispatcher& dispatcher, const RunHandlers& handlers) = 0;
};

}  // namespace quorvel
