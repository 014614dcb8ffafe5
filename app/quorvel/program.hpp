// The program quorvel as one function, so that a test build can run it against another service: the
// process set-up, the arguments, the machine's desktop, keychain and launch-at-login seams, the window
// shell (the GTK window where a display exists, the web shell only with --web-shell) and the
// application's run. Call from main on the main thread; the process's exit status.
#pragma once

#include <functional>
#include <optional>

#include "src/gateway/gateway_client.hpp"
#include "src/local_asr/package.hpp"
#include "src/update/updater.hpp"

namespace quorvel {

struct AppContext;

struct ProgramOptions {
  GatewayConfig service;  // the product's: GatewayConfig::product()
  // Where the program looks for its updates and the key their packages are signed with.
  update::UpdaterConfig updates = update::build_config();
  // The on-device model package the program offers; the build's own table unless a test build gives
  // its own.
  std::optional<local_asr::PackageTable> model_table = local_asr::built_in_table();
  // The development build's only: sign in the stand-in service's user at the start (see program.cpp).
  bool dev_sign_in = false;
  // A test build's own set-up of the opened application, after the development sign-in's.
  std::function<void(AppContext&)> prepare;
};

int program_main(int argc, char** argv, ProgramOptions options);

}  // namespace quorvel
