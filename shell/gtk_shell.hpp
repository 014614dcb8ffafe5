// The window shell on a display: one GtkApplication with the application's id (a second process
// hands its URLs to the first over the session bus and ends), the window "main" with a WebKitGTK view
// of the embedded page served from the "quorvel" scheme with the security policy as a header, the
// retained recordings from the "asset" scheme, commands through the "main" view's own script message
// handler with reply and events through evaluate_javascript. The view starts loading the page when the
// surfaces are made, before the application's start-up, so that WebKit's processes start beside it;
// the page is served, and the window shown, once run() runs the loop. Every member runs on the main
// thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "src/app/shell.hpp"

namespace quorvel::shell {

class GtkShell final : public Shell {
 public:
  // `sign_in_pages`: the origins of the sign-in pages the build trusts; the Apple sign-in's window
  // loads their pages over plain http too (a loopback build's stand-ins), any other page only over https.
  explicit GtkShell(std::vector<std::string> sign_in_pages = {});
  ~GtkShell() override;

  bool claim_instance(const std::vector<std::string>& urls) override;
  ShellSurfaces surfaces(const std::filesystem::path& recordings) override;
  void show_startup_alert(std::string_view code) override;
  int run(CommandDispatcher& dispatcher, const RunHandlers& handlers) override;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace quorvel::shell
