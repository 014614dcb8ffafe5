// The window shell without a display: the same page and bridge over loopback HTTP and one WebSocket
// per page, for a person in a browser (scripts/run) and for the browser tests. Bound to 127.0.0.1
// only; every request must come from a loopback peer and name this server as its Host; the command
// channel (/bridge) takes only the page's own Origin and then the launch's 256-bit token, compared in
// constant time, as its first message ({"token":"..."}) or as the subprotocol "quorvel.<token>".
// The token reaches the page in the URL fragment of the printed address, which no request carries;
// the retained recordings (/asset/<path>) are served only to a request whose query names the token,
// with the same checks as the GTK shell's asset scheme. No request line is ever logged.
// Single instance through a GApplication with the application's id. Network work runs on a thread
// of its own; commands are dispatched on the main thread (the GLib main loop).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/app/shell.hpp"

namespace quorvel::shell {

struct WebShellOptions {
  std::uint16_t port = 0;  // 0: any free port
  // Where the page's address (with its token) is announced; standard output by default.
  std::function<void(const std::string& address)> announce;
};

class WebShell final : public Shell {
 public:
  explicit WebShell(WebShellOptions options);
  ~WebShell() override;

  bool claim_instance(const std::vector<std::string>& urls) override;
  ShellSurfaces surfaces(const std::filesystem::path& recordings) override;
  void show_startup_alert(std::string_view code) override;
  int run(CommandDispatcher& dispatcher, const RunHandlers& handlers) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Pure checks of the server, for its tests: a peer address on the loopback network (127.0.0.0/8,
// ::1), and the Host or Origin a request must carry for `port`.
bool loopback_peer(std::string_view address);
bool own_host(std::string_view host, std::uint16_t port);
bool own_origin(std::string_view origin, std::uint16_t port);
// Constant-time comparison of a presented token with the launch's.
bool token_matches(std::string_view presented, std::string_view token);

}  // namespace quorvel::shell
