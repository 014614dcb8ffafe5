// The program's run: the probe modes, the single-instance claim, the log file, the start-up of the
// local data and the service client (src/app/startup, shared with quorvel-invoke), then the window
// shell's event loop with every command dispatched. Runs on the main thread; returns the process's
// exit status (0 after a probe, a forwarded instance or a start-up alert, which undo nothing).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/app/shell.hpp"
#include "src/gateway/gateway_client.hpp"
#include "src/local_asr/package.hpp"
#include "src/platform/app_dirs.hpp"
#include "src/update/updater.hpp"

namespace quorvel {

struct AppContext;

struct RunConfig {
  std::optional<platform::AppDirs> dirs;  // none: no home directory
  std::optional<local_asr::PackageTable> model_table;
  GatewayConfig service;
  // Where the program looks for its updates and the key their packages are signed with.
  update::UpdaterConfig updates = update::build_config();
  std::vector<std::string> urls;  // the URLs the program was started with
  bool input_path = true;         // listen to the hold key and the shortcuts once the loop runs
  // Runs once the application is open, before the event loop and the account restore (the dev build
  // stores its user's session there).
  std::function<void(AppContext&)> prepare;
};

int run(Shell& shell, RunConfig config);

}  // namespace quorvel
